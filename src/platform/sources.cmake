# The platform layer's sources, shared by the agent's build and the
# stand-alone check that cross-compiles them for Windows. The trust store
# needs OpenSSL and libcurl and stays out of the stand-alone set.
set(KORVANE_PLATFORM_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/directories.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ownership.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
set(KORVANE_PLATFORM_TLS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_store.cpp)
# What the Windows build links besides the C++ runtime, and the API level it
# compiles against (job objects and inherited-handle lists need Vista or later).
set(KORVANE_PLATFORM_WIN32_LIBS advapi32 ws2_32 winhttp version)
set(KORVANE_PLATFORM_WIN32_DEFINITIONS _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
