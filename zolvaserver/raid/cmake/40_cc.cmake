# Hot spares (HotspareTable), the consistency-check manager (CCManager; its process-wide
# instance is the service's: zolvaserver/service/cc_manager_instance.cc) and the stripe cache
# of virtual drives.
target_sources(zolva_raid PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/hotspare_table.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/cc_manager.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/cc_manager_groups.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/stripe_cache.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/stripe_cache_platform.cc)
target_link_libraries(zolva_raid PUBLIC
  zolva_raid_core zolva_events zolva_notify zolva_gpu zolva_base zolva_platform
  zvapi_proto spdlog::spdlog fmt::fmt)

zolva_test(NAME zolva_raid_cc_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cc_manager_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/hotspare_table_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/stripe_cache_test.cc
  LIBS zolva_raid zolva_raid_testing simhost_machine)
