# Screen text recognition: ONNX Runtime (headers and library that scripts/setup unpacks into the
# cache outside the work tree), OpenCV core + imgproc and Clipper 1 from Debian, and the model files
# copied at build time into ${CMAKE_BINARY_DIR}/ocr beside the program, where it looks for them.
# Without them the program still builds; reading text then fails with a clear message.

set(KORVANE_ONNXRUNTIME_DIR "${KORVANE_CACHE_DIR}/onnxruntime/current"
    CACHE PATH "ONNX Runtime: include/ and lib/ as scripts/setup unpacks them")
set(KORVANE_OCR_MODELS_DIR "${KORVANE_CACHE_DIR}/ocr-models/current"
    CACHE PATH "text detection and recognition models copied into ocr/ beside the program")

find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OPENCV_CORE_LIB opencv_core)
find_library(OPENCV_IMGPROC_LIB opencv_imgproc)
pkg_check_modules(POLYCLIPPING polyclipping)

if(EXISTS "${KORVANE_ONNXRUNTIME_DIR}/include/onnxruntime_cxx_api.h" AND
   EXISTS "${KORVANE_ONNXRUNTIME_DIR}/lib/libonnxruntime.so" AND
   OPENCV_INCLUDE_DIR AND OPENCV_CORE_LIB AND OPENCV_IMGPROC_LIB AND POLYCLIPPING_FOUND)
  file(REAL_PATH "${KORVANE_ONNXRUNTIME_DIR}" _korvane_ort_real)
  # Only the engine's own file sees these headers, so the rest of the core keeps its flags.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/desktop/ocr_engine.cpp PROPERTIES
    COMPILE_OPTIONS "-isystem;${_korvane_ort_real}/include;-isystem;${OPENCV_INCLUDE_DIR};-isystem;${POLYCLIPPING_INCLUDE_DIRS}")
  target_link_libraries(korvane_core PUBLIC "${_korvane_ort_real}/lib/libonnxruntime.so"
                        ${OPENCV_IMGPROC_LIB} ${OPENCV_CORE_LIB} ${POLYCLIPPING_LINK_LIBRARIES})
else()
  message(WARNING "ONNX Runtime (${KORVANE_ONNXRUNTIME_DIR}), OpenCV core/imgproc or Clipper is missing; "
                  "run scripts/setup. Reading text in images will fail until they are installed.")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/desktop/ocr_engine.cpp PROPERTIES
    COMPILE_DEFINITIONS KORVANE_NO_ONNXRUNTIME)
endif()

set(_korvane_ocr_files ch_PP-OCRv4_det_infer.onnx ch_PP-OCRv4_rec_infer.onnx ppocr_keys_v1.txt)
set(_korvane_ocr_copies)
foreach(_f IN LISTS _korvane_ocr_files)
  if(EXISTS "${KORVANE_OCR_MODELS_DIR}/${_f}")
    add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/ocr/${_f}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/ocr"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KORVANE_OCR_MODELS_DIR}/${_f}" "${CMAKE_BINARY_DIR}/ocr/${_f}"
      DEPENDS "${KORVANE_OCR_MODELS_DIR}/${_f}")
    list(APPEND _korvane_ocr_copies "${CMAKE_BINARY_DIR}/ocr/${_f}")
  else()
    message(WARNING "OCR model ${_f} not found in ${KORVANE_OCR_MODELS_DIR}; run scripts/setup.")
  endif()
endforeach()
add_custom_target(ocr_models ALL DEPENDS ${_korvane_ocr_copies})
add_dependencies(korvane ocr_models)
