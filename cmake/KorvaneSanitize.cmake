# The sanitizer build: AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer on every target, every report fatal, so a test
# that triggers one fails. Configure it in its own build directory, e.g.
#   cmake -S . -B build-sanitize -G Ninja -DKORVANE_SANITIZE=ON
# scripts/test.sh runs it after the normal build's tests.
if(KORVANE_FUZZ)
  message(FATAL_ERROR "KORVANE_SANITIZE and KORVANE_FUZZ are separate builds; the fuzz build has its own sanitizers")
endif()

add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# AddressSanitizer describes every global and string literal with pointers,
# each a relocation: some 86 MB of them in the agent's binary, a third of it.
# Packed, they take almost nothing (glibc 2.36, binutils 2.38 and later).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KORVANE_HAVE_PACKED_RELOCATIONS)
if(KORVANE_HAVE_PACKED_RELOCATIONS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
# Unoptimised: at -O1 GCC spends minutes on each instrumented Asio and Beast
# file, and the tests wait on peers far more than they compute. Line tables (-g1) are enough for readable reports.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG" CACHE STRING "" FORCE)

# Tests that drive a browser run in the normal build only, which keeps the
# sanitizer run short enough for every CI run.
set(KORVANE_BROWSER_TESTS OFF)

# What every test of this build runs with (korvane_test adds it): any report
# ends the program with a failure status, and the interpreter's never-freed
# start-up state is not a leak.
set(KORVANE_SANITIZER_ENVIRONMENT
  "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
