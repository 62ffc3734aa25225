# The array the service serves (RaidArray: its state under one mutex and the operations on it).
target_sources(zolva_raid PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_drives.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_group_edit.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_groups.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_save.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_start.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_vds.cc)

zolva_test(NAME zolva_raid_array_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raid_array_test.cc
  LIBS zolva_raid zolva_raid_testing simhost_machine)
