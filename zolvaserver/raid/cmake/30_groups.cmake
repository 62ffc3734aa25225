# Drive groups (ZolvaDriveGroup: build, kernel-driver life, state evaluation, layout record,
# queues) and virtual drives.
target_sources(zolva_raid PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/drive_group.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dg_state.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dg_queues.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/virtual_drive.cc)
target_link_libraries(zolva_raid PUBLIC
  zolva_raid_core zolva_platform zolva_gpu zolva_events zolva_base
  zvapi_proto spdlog::spdlog)

if(TARGET zolva_raid_testing)
  zolva_test(NAME zolva_raid_groups_test PLATFORM simulated
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/drive_group_test.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/dg_state_test.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/virtual_drive_test.cc
    LIBS zolva_raid zolva_raid_testing simhost_machine)
endif()
