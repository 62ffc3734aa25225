# Compiles probe.cc as the lock check compiles the product (CXX, FLAGS, ROOT): it must fail, and
# its diagnostics must be exactly those the file expects (clang -verify: none missing, none
# more, so the correct function draws none).
set(compile ${CXX} -std=c++20 -fsyntax-only ${FLAGS} -I${ROOT} ${CMAKE_CURRENT_LIST_DIR}/probe.cc)
execute_process(COMMAND ${compile} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the lock check accepted code that breaks lock contracts")
endif()
execute_process(COMMAND ${compile} -Xclang -verify RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the lock check's diagnostics are not the expected ones:\n${out}")
endif()
