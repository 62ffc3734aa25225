# Physical drives: ZolvaPhysicalDrive, its five kinds, the factory, the drive state and its
# mirror in the IPC page. The metadata members of the drive are defined in pd_metadata.cc
# (cmake/20_config.cmake).
target_sources(zolva_raid PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/physical_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pd_state.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/nvme_pci_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/disk_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/nvme_fabric_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/nvme_vwc.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/scsi_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/block_device_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/fake_drive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/drive_factory.cc)
target_link_libraries(zolva_raid PUBLIC
  zolva_raid_core zolva_platform zolva_gpu zolva_led zolva_sed zolva_events zolva_notify
  zolva_base zvapi_proto spdlog::spdlog fmt::fmt)

# The shared RAID test fixture (a simulated machine with drives and the handles they need).
add_library(zolva_raid_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/raid_test_machine.cc)
target_link_libraries(zolva_raid_testing PUBLIC zolva_raid simhost_machine simhost_gpu
  simhost_kdriver nlohmann_json::nlohmann_json)

zolva_test(NAME zolva_raid_drives_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/physical_drive_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/pd_state_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/nvme_pci_drive_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/disk_drives_test.cc
  LIBS zolva_raid zolva_raid_testing)
