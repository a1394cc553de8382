# Test tools of the desktop subsystem: a plain X11 window with a known picture.

if(NOT KORVANE_TESTS)
  return()
endif()

add_executable(korvane-fixture-window ${CMAKE_SOURCE_DIR}/tests/desktop/fixture_window.cpp)
target_compile_options(korvane-fixture-window PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane-fixture-window PRIVATE PkgConfig::X11LIBS)
if(TARGET test_desktop)
  add_dependencies(test_desktop korvane-fixture-window)
  target_compile_definitions(test_desktop PRIVATE
    KORVANE_FIXTURE_WINDOW="$<TARGET_FILE:korvane-fixture-window>")
endif()

