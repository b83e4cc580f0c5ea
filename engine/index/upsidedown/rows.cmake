# Row kinds of the "upside_down" index, their encodings and the back-index
# message.
add_library(trovix_upsidedown_rows STATIC row.cc back_index.cc)
target_link_libraries(trovix_upsidedown_rows PUBLIC trovix_index trovix_errors)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/row_test.cc)
  trovix_test(upsidedown_row_test SOURCES row_test.cc back_index_test.cc DEPS trovix_upsidedown_rows)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/row_fuzz.cc)
  trovix_fuzzer(upsidedown_row_fuzz SOURCES row_fuzz.cc DEPS trovix_upsidedown_rows
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/row_corpus)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/back_index_fuzz.cc)
  trovix_fuzzer(upsidedown_back_index_fuzz SOURCES back_index_fuzz.cc DEPS trovix_upsidedown_rows
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/back_index_corpus)
endif()
