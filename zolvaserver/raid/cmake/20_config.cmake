# The configuration store (ZolvaConfig, its load and save) and the drives' metadata I/O.
target_sources(zolva_raid PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/zolva_config.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/config_store.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/disk_copies.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/config_damage.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pd_metadata.cc)
target_link_libraries(zolva_raid PUBLIC
  zolva_raid_core zolva_platform zolva_base zvapi_proto spdlog::spdlog)

zolva_test(NAME zolva_raid_config_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zolva_config_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/config_store_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/pd_metadata_test.cc
  LIBS zolva_raid zolva_raid_testing simhost_machine)
target_compile_definitions(zolva_raid_config_test PRIVATE ZOLVA_PROJECT_VERSION="${PROJECT_VERSION}")
