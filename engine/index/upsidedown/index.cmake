# The "upside_down" index: open, analysis into rows, updates and readers.
add_library(trovix_upsidedown STATIC
  analyze.cc
  bulk_build.cc
  merge.cc
  reader.cc
  update.cc
  upside_down.cc)
target_link_libraries(trovix_upsidedown PUBLIC
  trovix_upsidedown_rows trovix_index trovix_store trovix_document trovix_registry
  trovix_errors nlohmann_json::nlohmann_json PRIVATE lz4)

trovix_test(upsidedown_index_test SOURCES upside_down_test.cc reader_test.cc
  DEPS trovix_upsidedown trovix_store_layered trovix_analyzer_standard)
trovix_test(upsidedown_concurrency_test SOURCES upside_down_concurrency_test.cc
  DEPS trovix_upsidedown trovix_store_layered trovix_analyzer_standard LABELS concurrency)
