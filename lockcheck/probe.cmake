# Compiles probe.cc as the lock check compiles the product (CXX, FLAGS, ROOT, GEN: the generated
# schema headers, OUT: a folder for the broken copy below): it must fail, and
# its diagnostics must be exactly those the file expects (clang -verify: none missing, none
# more, so the correct function draws none).
set(compile ${CXX} -std=c++20 -fsyntax-only ${FLAGS} -I${ROOT} -I${ROOT}/platform_api ${CMAKE_CURRENT_LIST_DIR}/probe.cc)
execute_process(COMMAND ${compile} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the lock check accepted code that breaks lock contracts")
endif()
execute_process(COMMAND ${compile} -Xclang -verify RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the lock check's diagnostics are not the expected ones:\n${out}")
endif()

# The product's own contracts: zolva_service.cc as it is passes, and with the lock taken out of
# append_pending_attach (the GPU thread's pending list appended without its mutex) it must be
# refused with the analysis's diagnostic for that list.
set(service_flags -std=c++20 -fsyntax-only ${FLAGS} -I${ROOT} -I${ROOT}/platform_api -I${GEN} -DSPDLOG_FMT_EXTERNAL
    -DSPDLOG_COMPILED_LIB -DSPDLOG_SHARED_LIB -DFMT_SHARED)
set(service_source ${ROOT}/zolvaserver/service/zolva_service.cc)
file(READ ${service_source} text)
set(locked "  MutexLock lock(gpu_thread.mutex);\n  gpu_thread.pending_attach.push_back")
string(REPLACE "${locked}" "  gpu_thread.pending_attach.push_back" broken "${text}")
if(broken STREQUAL text)
  message(FATAL_ERROR "the probe does not find the lock of append_pending_attach in ${service_source}")
endif()
execute_process(COMMAND ${CXX} ${service_flags} ${service_source} RESULT_VARIABLE rc
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zolva_service.cc as it is does not pass the probe's compile:\n${out}")
endif()
file(WRITE ${OUT}/append_pending_attach_unlocked.cc "${broken}")
execute_process(COMMAND ${CXX} ${service_flags} ${OUT}/append_pending_attach_unlocked.cc
                RESULT_VARIABLE rc ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the lock check accepted append_pending_attach without its lock")
endif()
if(NOT out MATCHES "variable 'pending_attach' requires holding mutex 'gpu_thread.mutex'")
  message(FATAL_ERROR "append_pending_attach without its lock is refused, but not for its lock:\n${out}")
endif()

# The GPU thread reads nothing of the array: its layout change works on the groups the kick
# hands over under its own mutex. gpu_thread.cc as it is passes; with the newly up groups looked
# up in the array's own map instead, it must be refused for the array's lock (no lock held by
# the kicking thread counts for this one).
set(gpu_source ${ROOT}/zolvaserver/service/gpu_thread.cc)
file(READ ${gpu_source} text)
set(handed "    auto it = gpu_thread.groups.find(g);\n    if (it == gpu_thread.groups.end()) continue;")
set(taken "    auto it = array.dgs().find(g);\n    if (it == array.dgs().end()) continue;")
string(REPLACE "${handed}" "${taken}" broken "${text}")
if(broken STREQUAL text)
  message(FATAL_ERROR "the probe does not find the handed-over groups of apply_layout in ${gpu_source}")
endif()
execute_process(COMMAND ${CXX} ${service_flags} ${gpu_source} RESULT_VARIABLE rc
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gpu_thread.cc as it is does not pass the probe's compile:\n${out}")
endif()
file(WRITE ${OUT}/apply_layout_reads_the_array.cc "${broken}")
execute_process(COMMAND ${CXX} ${service_flags} ${OUT}/apply_layout_reads_the_array.cc
                RESULT_VARIABLE rc ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the lock check accepted the GPU thread reading the array's groups")
endif()
if(NOT out MATCHES "calling function 'dgs' requires holding mutex 'array.mutex_'")
  message(FATAL_ERROR "the GPU thread reading the array is refused, but not for its lock:\n${out}")
endif()

# A call's frame holds array.mutex() for its body: calls_pd_list.cc as the lock check compiles it
# passes (the build above); with PhysicalDriveListID's frame released before its body, the body
# must be refused for the array's lock.
set(calls_source ${ROOT}/zolvaserver/service/calls_pd_list.cc)
file(READ ${calls_source} text)
set(framed "zvapi::PhysicalDriveListIDReply* reply) {\n  CallFrame frame(*this, ctx, __func__);\n  if (!frame.admitted()) return frame.refusal();\n")
string(REPLACE "${framed}" "${framed}  frame.release();\n" broken "${text}")
if(broken STREQUAL text)
  message(FATAL_ERROR "the probe does not find the frame of PhysicalDriveListID in ${calls_source}")
endif()
file(WRITE ${OUT}/list_id_without_its_frame.cc "${broken}")
execute_process(COMMAND ${CXX} ${service_flags} ${OUT}/list_id_without_its_frame.cc
                RESULT_VARIABLE rc ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the lock check accepted a call body after its frame was released")
endif()
if(NOT out MATCHES "requires holding mutex 'array.mutex_'")
  message(FATAL_ERROR "a call body after its frame was released is refused, but not for its lock:\n${out}")
endif()
