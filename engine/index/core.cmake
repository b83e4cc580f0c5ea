# The index contract, the analysis queue and the field cache.
add_library(trovix_index STATIC index.cc analysis.cc field_cache.cc)
target_link_libraries(trovix_index PUBLIC trovix_sync trovix_errors trovix_document nlohmann_json::nlohmann_json Threads::Threads)

trovix_test(index_core_test SOURCES index_core_test.cc DEPS trovix_index LABELS concurrency)
trovix_test(analysis_queue_test SOURCES analysis_test.cc DEPS trovix_index LABELS concurrency)
