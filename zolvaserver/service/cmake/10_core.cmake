# The service object and its frame: ZolvaService (construction, call frame, Version, Ping,
# ServiceStatus, the NVMe-oF and remote-target calls), Initialize / PrepareShutdown / Shutdown,
# the GPU thread and kick, the worker thread and the managed-resources snapshot.
target_sources(zolva_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/zolva_service.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/service_init.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gpu_thread.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/worker_thread.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/service_snapshot.cc)
target_link_libraries(zolva_service PUBLIC
  zolva_raid zolva_gpu zolva_events zolva_led zolva_notify zolva_base zolva_platform
  zvapi_proto gRPC::grpc++ spdlog::spdlog fmt::fmt Threads::Threads)

# The service test harness: a ZolvaService on a temporary simulated machine with the emulated
# GPU, served by a real gRPC server on a loopback port.
add_library(zolva_service_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/service_harness.cc)
target_link_libraries(zolva_service_testing PUBLIC zolva_service simhost_machine simhost_gpu
  simhost_kdriver simhost_w32 nlohmann_json::nlohmann_json GTest::gtest)

zolva_isolated_test(NAME zolva_service_core_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zolva_service_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/service_lifecycle_test.cc
  LIBS zolva_service zolva_service_testing)
