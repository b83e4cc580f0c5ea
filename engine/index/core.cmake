# The index contract, the analysis queue and the field cache.
add_library(trovix_index STATIC index.cc analysis.cc field_cache.cc)
target_link_libraries(trovix_index PUBLIC trovix_errors nlohmann_json::nlohmann_json Threads::Threads)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/index_core_test.cc)
  trovix_test(index_core_test SOURCES index_core_test.cc DEPS trovix_index LABELS concurrency)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/analysis_test.cc)
  trovix_test(analysis_queue_test SOURCES analysis_test.cc DEPS trovix_index LABELS concurrency)
endif()
