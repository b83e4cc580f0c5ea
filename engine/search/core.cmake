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

trovix_fuzzer(search_explanation_fuzz SOURCES explanation_fuzz.cc
  DEPS trovix_search nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/explanation_corpus)
