# The facade: the engine's process-wide configuration, the index handle with
# its creation, indexing and search, and the registration of every built-in
# component. It sits on top of every other engine library.
add_library(trovix STATIC
  builtins.cc
  config.cc
  error.cc
  index_impl.cc
  index_meta.cc
  index_stats.cc
  search.cc)
target_link_libraries(trovix PUBLIC trovix_errors fmt::fmt
  nlohmann_json::nlohmann_json Threads::Threads)

# The component libraries, linked as they are defined (every engine folder is
# added before this file is included).
set(TROVIX_FACADE_COMPONENTS
  trovix_context trovix_registry trovix_unicode trovix_analysis
  trovix_tokenizer_unicode trovix_token_lowercase trovix_analysis_stop
  trovix_analysis_en trovix_analyzer_standard trovix_datetime_flexible
  trovix_datetime_optional trovix_numeric trovix_document trovix_mapping
  trovix_store trovix_store_layered trovix_index trovix_upsidedown_rows
  trovix_upsidedown trovix_search trovix_search_query trovix_search_searcher
  trovix_search_scorer trovix_search_collector
  trovix_token_apostrophe trovix_token_fold trovix_analysis_fr trovix_analyzer_fr)
foreach(lib ${TROVIX_FACADE_COMPONENTS})
  if(TARGET ${lib})
    target_link_libraries(trovix PUBLIC ${lib})
  endif()
endforeach()

trovix_test(trovix_facade_test SOURCES facade_test.cc DEPS trovix
  LABELS concurrency)
# Tests of the search and of the bulk build over a real in-memory index,
# which they build through the facade, so they live beside it.
trovix_test(search_real_index_test SOURCES real_index_test.cc ranking_test.cc
  DEPS trovix LABELS concurrency)
trovix_test(upsidedown_bulk_build_test SOURCES bulk_build_test.cc
  DEPS trovix trovix_upsidedown LABELS concurrency)

trovix_fuzzer(trovix_facade_fuzz SOURCES facade_fuzz.cc DEPS trovix
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/facade_corpus)
