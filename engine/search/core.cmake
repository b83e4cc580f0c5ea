add_library(trovix_search STATIC
  document_match.cc
  document_match_pool.cc
  explanation.cc
  search_context.cc
  searcher.cc
  sort.cc)
target_link_libraries(trovix_search PUBLIC trovix_errors trovix_context fmt::fmt)

trovix_test(search_core_test
  SOURCES document_match_test.cc explanation_test.cc sort_test.cc
  DEPS trovix_search)

# Over a real in-memory index, built through the facade.
if(EXISTS ${PROJECT_SOURCE_DIR}/engine/facade/facade.cmake)
  trovix_test(search_real_index_test SOURCES real_index_test.cc ranking_test.cc DEPS trovix
    LABELS concurrency)
endif()

trovix_fuzzer(search_explanation_fuzz SOURCES explanation_fuzz.cc
  DEPS trovix_search nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/explanation_corpus)
