add_library(trovix_store STATIC emulated_batch.cc multiget.cc prefix_cursor.cc)
target_link_libraries(trovix_store PUBLIC trovix_errors nlohmann_json::nlohmann_json)

trovix_test(store_test SOURCES emulated_batch_test.cc DEPS trovix_store)
