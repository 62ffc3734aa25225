# The diagnostic report after a GPU assertion and the drive and driver event handlers.
target_sources(zolva_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/diag_report.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/device_event_handlers.cc)
target_link_libraries(zolva_service PUBLIC zolva_base zolva_platform zolva_events ZLIB::ZLIB)

zolva_test(NAME zolva_service_diag_test PLATFORM simulated SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/diag_report_test.cc
  LIBS zolva_service ZLIB::ZLIB)

zolva_isolated_test(NAME zolva_service_events_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_events_test.cc
  LIBS zolva_service zolva_service_testing)
