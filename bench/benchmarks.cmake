# Benchmarks: each bench/<name>_bench.cpp becomes the program bench_<name>,
# linked with the core. They are built with everything else and run by hand
# (or by their script in bench/), never by the test command.
file(GLOB KORVANE_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${KORVANE_BENCH_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_bench$" "" stem ${stem})
  add_executable(bench_${stem} ${src})
  target_compile_options(bench_${stem} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(bench_${stem} PRIVATE korvane_core)
endforeach()
# The window benchmarks turn the page with the tests' own page driver.
foreach(target bench_command_round_trip bench_startup bench_main_loop_stall bench_pdf_text)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endforeach()
# The bare web view the start-up figures are paired with: GTK and WebKitGTK
# only, so it pays nothing of the core.
add_executable(bench_bare_webview ${CMAKE_SOURCE_DIR}/bench/bare_webview.cpp)
target_compile_options(bench_bare_webview PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(bench_bare_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
