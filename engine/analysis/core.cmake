add_library(trovix_analysis STATIC
  analyzer.cc
  datetime.cc
  freq.cc
  runes.cc
  token.cc
  token_map.cc)
target_link_libraries(trovix_analysis PUBLIC trovix_errors fmt::fmt nlohmann_json::nlohmann_json)

trovix_test(analysis_test
  SOURCES analyzer_test.cc datetime_test.cc freq_test.cc runes_test.cc token_map_test.cc token_test.cc
  DEPS trovix_analysis)
trovix_fuzzer(token_map_fuzz SOURCES token_map_fuzz.cc DEPS trovix_analysis
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/token_map_corpus)
