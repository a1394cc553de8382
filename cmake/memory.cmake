# The tool-vector cache decoder's fuzz target, built with clang's libFuzzer (the project itself is
# built with g++), and a short run of it as a test.
if(NOT KORVANE_TESTS)
  return()
endif()
find_program(KORVANE_CLANGXX NAMES clang++ clang++-14)
if(KORVANE_CLANGXX)
  set(_tv_fuzz ${CMAKE_BINARY_DIR}/fuzz/tool_vectors_fuzz)
  add_custom_command(OUTPUT ${_tv_fuzz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${KORVANE_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}/src
            ${CMAKE_SOURCE_DIR}/tests/memory/fuzz/tool_vectors_fuzz.cpp
            ${CMAKE_SOURCE_DIR}/src/memory/tool_vector_file.cpp ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp -o ${_tv_fuzz}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/memory/fuzz/tool_vectors_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/memory/tool_vector_file.cpp
            ${CMAKE_SOURCE_DIR}/src/memory/tool_vector_file.h ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp
            ${CMAKE_SOURCE_DIR}/src/common/utf8.h
    COMMENT "Tool-vector decoder fuzz target (clang, libFuzzer)"
    VERBATIM)
  add_custom_target(tool_vectors_fuzz ALL DEPENDS ${_tv_fuzz})
  add_test(NAME memory.tool_vectors_fuzz
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/memory/fuzz/run_fuzz.sh ${_tv_fuzz}
                   ${CMAKE_BINARY_DIR}/fuzz/tool-vectors-run 20)
  set_tests_properties(memory.tool_vectors_fuzz PROPERTIES TIMEOUT 120)
endif()
