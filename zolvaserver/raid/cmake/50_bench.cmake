# Benchmarks (programs, not tests; run them from a build without sanitizers): the
# configuration store's save and start-up load with 32 drives.
add_executable(zolva_config_store_bench ${CMAKE_CURRENT_SOURCE_DIR}/config_store_bench.cc)
zolva_benchmark(zolva_config_store_bench)
target_link_libraries(zolva_config_store_bench PRIVATE zolva_raid zolva_raid_testing
  benchmark::benchmark)
zolva_platform(zolva_config_store_bench simulated)
