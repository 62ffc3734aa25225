# Benchmark (a program, not a test; run it from a build without sanitizers): DriveGroupCreate
# of a RAID5 over 8 simulated NVMe drives through the service test harness.
add_executable(zolva_dg_create_bench ${CMAKE_CURRENT_SOURCE_DIR}/dg_create_bench.cc)
zolva_benchmark(zolva_dg_create_bench)
target_link_libraries(zolva_dg_create_bench PRIVATE zolva_service zolva_service_testing
  benchmark::benchmark)
zolva_platform(zolva_dg_create_bench simulated)
