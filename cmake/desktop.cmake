# Test tools of the desktop subsystem: a plain X11 window with a known picture,
# a small GTK form read and filled through the accessibility bus, and a GTK
# window whose text the test changes.

if(NOT KORVANE_TESTS)
  return()
endif()

# korvane_desktop_fixture(<target> <source> <library> <define>): the tool, built
# before the desktop tests (and the screen watch tests, which share the desktop
# session), whose path they find in <define>.
function(korvane_desktop_fixture target source library define)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/desktop/${source})
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${library})
  foreach(t test_desktop test_screen_watch)
    if(TARGET ${t})
      add_dependencies(${t} ${target})
      target_compile_definitions(${t} PRIVATE ${define}="$<TARGET_FILE:${target}>")
    endif()
  endforeach()
endfunction()

korvane_desktop_fixture(korvane-fixture-window fixture_window.cpp PkgConfig::X11LIBS KORVANE_FIXTURE_WINDOW)
korvane_desktop_fixture(korvane-fixture-form fixture_form.cpp PkgConfig::GTK3 KORVANE_FIXTURE_FORM)
korvane_desktop_fixture(korvane-fixture-text fixture_text.cpp PkgConfig::GTK3 KORVANE_FIXTURE_TEXT)
