# Test tools of the child-process layer and the local model runtime: the spawn helper, the tiny
# test models copied into the build, the GGUF reader's fuzz target (clang only) and the
# start-to-healthy benchmark of the chat server.

if(NOT KORVANE_TESTS)
  return()
endif()

add_executable(korvane-spawn-helper ${CMAKE_SOURCE_DIR}/tests/platform/spawn_helper.cpp)
target_compile_options(korvane-spawn-helper PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane-spawn-helper PRIVATE korvane_core)
if(TARGET test_platform)
  add_dependencies(test_platform korvane-spawn-helper)
endif()

# The tiny chat and embedding models (generated once and cached by tests/peers/tiny_models.sh)
# in <build>/test-models/. The cache folder is fixed at configure time, because the tests run with
# a fresh HOME. A missing generator is a warning: only the tests that serve a model need them.
add_custom_target(tiny_test_models ALL
  COMMAND ${CMAKE_COMMAND} -E env "KORVANE_CACHE=${KORVANE_CACHE_DIR}"
          bash -c "\"$0\" \"$1\" || echo 'warning: tiny test models not made; run scripts/setup' >&2"
          ${CMAKE_SOURCE_DIR}/tests/peers/tiny_models.sh ${CMAKE_BINARY_DIR}/test-models
  COMMENT "Tiny test models into test-models/"
  VERBATIM)
foreach(t test_models test_models_unit test_models_embed_live test_memory_window test_screen_watch test_webchat_window test_first_run_window)
  if(TARGET ${t})
    add_dependencies(${t} tiny_test_models llama_server_binary)
  endif()
endforeach()

# The GGUF reader's fuzz target and a short run of it as a test, seeded with the tiny models.
korvane_fuzz_target(gguf_fuzz "GGUF fuzz target"
  ${CMAKE_SOURCE_DIR}/tests/models/fuzz/gguf_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/models/gguf.cpp
  ${CMAKE_SOURCE_DIR}/src/models/gguf.h ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp ${CMAKE_SOURCE_DIR}/src/common/utf8.h)
if(TARGET gguf_fuzz)
  add_dependencies(gguf_fuzz tiny_test_models)
  add_test(NAME models.gguf_fuzz
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/models/fuzz/run_fuzz.sh ${gguf_fuzz_PATH}
                   ${CMAKE_BINARY_DIR}/test-models ${CMAKE_BINARY_DIR}/fuzz/gguf-run 20)
  set_tests_properties(models.gguf_fuzz PROPERTIES TIMEOUT 120)
endif()
