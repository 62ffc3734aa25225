# The management calls, one file per call family.
target_sources(zolva_service PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_discovery.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_events.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_config.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_cc.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_pd_list.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_dg_vd_list.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_pd.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_pd_create.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_pd_replace.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/pd_checks.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_dg.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/calls_vd.cc)

zolva_isolated_test(NAME zolva_service_calls_test PLATFORM simulated
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calls_test.cc
  LIBS zolva_service zolva_service_testing)
