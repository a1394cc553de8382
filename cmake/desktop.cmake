# Test tools of the desktop subsystem: a plain X11 window with a known picture and a GTK form.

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

# A small GTK form, read and filled through the accessibility bus.
add_executable(korvane-fixture-form ${CMAKE_SOURCE_DIR}/tests/desktop/fixture_form.cpp)
target_compile_options(korvane-fixture-form PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane-fixture-form PRIVATE PkgConfig::GTK3)
if(TARGET test_desktop)
  add_dependencies(test_desktop korvane-fixture-form)
  target_compile_definitions(test_desktop PRIVATE KORVANE_FIXTURE_FORM="$<TARGET_FILE:korvane-fixture-form>")
endif()
