# Fuzz targets are built with clang's libFuzzer (the project itself is built with g++).
# korvane_fuzz_target(<name> <comment> <sources and headers...>) builds fuzz/<name> from the
# .cpp files among them (the headers only trigger rebuilds) and sets <name>_PATH; it does
# nothing when clang++ is missing. The shared text helpers read Unicode's character
# properties, hence ICU.
find_program(KORVANE_CLANGXX NAMES clang++ clang++-14)
function(korvane_fuzz_target name comment)
  if(NOT KORVANE_CLANGXX)
    message(STATUS "clang++ not found: the ${name} fuzz target is not built")
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(cpps ${ARGN})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${KORVANE_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}/src ${cpps} -licuuc -o ${out}
    DEPENDS ${ARGN}
    COMMENT "${comment} (clang, libFuzzer)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(${name}_PATH ${out} PARENT_SCOPE)
endfunction()
