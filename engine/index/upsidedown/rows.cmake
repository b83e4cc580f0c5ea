# Row kinds of the "upside_down" index, their encodings and the back-index
# message.
add_library(trovix_upsidedown_rows STATIC row.cc back_index.cc)
target_link_libraries(trovix_upsidedown_rows PUBLIC trovix_index trovix_errors)

trovix_test(upsidedown_row_test SOURCES row_test.cc back_index_test.cc DEPS trovix_upsidedown_rows)
trovix_fuzzer(upsidedown_row_fuzz SOURCES row_fuzz.cc DEPS trovix_upsidedown_rows
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/row_corpus)
trovix_fuzzer(upsidedown_back_index_fuzz SOURCES back_index_fuzz.cc DEPS trovix_upsidedown_rows
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/back_index_corpus)
