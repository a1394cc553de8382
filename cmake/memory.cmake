# The tool-vector cache decoder's fuzz target and a short run of it as a test.
if(NOT KORVANE_TESTS)
  return()
endif()
set(_src ${CMAKE_SOURCE_DIR}/src)
korvane_fuzz_target(tool_vectors_fuzz "Tool-vector decoder fuzz target"
  ${CMAKE_SOURCE_DIR}/tests/memory/fuzz/tool_vectors_fuzz.cpp ${_src}/memory/tool_vector_file.cpp
  ${_src}/memory/tool_vector_file.h ${_src}/common/utf8.cpp ${_src}/common/utf8.h)
if(TARGET tool_vectors_fuzz)
  add_test(NAME memory.tool_vectors_fuzz
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/memory/fuzz/run_fuzz.sh ${tool_vectors_fuzz_PATH}
                   ${CMAKE_BINARY_DIR}/fuzz/tool-vectors-run 20)
  set_tests_properties(memory.tool_vectors_fuzz PROPERTIES TIMEOUT 120)
endif()
