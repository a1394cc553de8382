# Puts the local model server beside the program: at build time, copies the llama-server that
# scripts/setup built (cached outside the work tree) to ${CMAKE_BINARY_DIR}/binaries/llama-server,
# where the program looks for it. A missing server is a warning, not a build failure: the
# program and most tests build and run without it.
#
# This file is both included by the project and run by itself (cmake -P) at build time, so the
# copy follows the server even when it is rebuilt after the project was configured.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${KORVANE_LLAMA_SERVER}")
    message(WARNING "llama-server not found at ${KORVANE_LLAMA_SERVER}; run scripts/setup to build it. "
                    "The program will have no local model server.")
    return()
  endif()
  get_filename_component(_korvane_llama_dest_dir "${KORVANE_LLAMA_SERVER_DEST}" DIRECTORY)
  file(MAKE_DIRECTORY "${_korvane_llama_dest_dir}")
  # `current` is a symlink to the folder of the cached build: copy the file it points to.
  file(REAL_PATH "${KORVANE_LLAMA_SERVER}" _korvane_llama_src)
  file(COPY_FILE "${_korvane_llama_src}" "${KORVANE_LLAMA_SERVER_DEST}" ONLY_IF_DIFFERENT)
  file(CHMOD "${KORVANE_LLAMA_SERVER_DEST}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  return()
endif()

set(KORVANE_LLAMA_SERVER "${KORVANE_CACHE_DIR}/llama-server/current/llama-server"
    CACHE FILEPATH "llama-server binary copied into binaries/ beside the program")

if(NOT EXISTS "${KORVANE_LLAMA_SERVER}")
  message(WARNING "llama-server not found at ${KORVANE_LLAMA_SERVER}; run scripts/setup to build it.")
endif()

add_custom_target(llama_server_binary ALL
  COMMAND "${CMAKE_COMMAND}"
          "-DKORVANE_LLAMA_SERVER=${KORVANE_LLAMA_SERVER}"
          "-DKORVANE_LLAMA_SERVER_DEST=${CMAKE_BINARY_DIR}/binaries/llama-server"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Copying llama-server into binaries/"
  VERBATIM)
