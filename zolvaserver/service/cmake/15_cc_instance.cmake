# The process-wide consistency-check manager (CCManager::GetInstance), made by the service start
# with the handles it has: the RAID core is given the manager and never fetches it.
target_sources(zolva_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cc_manager_instance.cc)
target_link_libraries(zolva_service PUBLIC zolva_raid zolva_base spdlog::spdlog)

zolva_test(NAME zolva_service_cc_instance_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cc_manager_instance_test.cc
  LIBS zolva_service simhost_machine)
