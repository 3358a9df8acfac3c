# The step runtime module needs the browser runtime.
target_link_libraries(korvane_python PUBLIC korvane_browser)
