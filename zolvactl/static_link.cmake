# The zolvactl program linked with gRPC, protobuf and abseil from Debian's static archives.
#
# Why: the tool is a short-lived process. With the shared libraries its start-up is
# dominated by the dynamic loader (about 60 libraries, their symbol lookups and their
# relocations); the static archives bring that to a few shared libraries (libc, libstdc++,
# spdlog, fmt, zlib).
#
# How: the project libraries carry the shared gRPC/protobuf targets along (zvapi_proto links
# them PUBLIC), and a program holding one static and one shared copy of protobuf aborts at
# start ("File already exists in database"). So the program does not link the library
# targets: it links their archive files, found by walking the link closure of the library,
# with every gRPC::* / protobuf::* item left out and the static archives put in its place.
# Other imported targets (spdlog, fmt, zlib, threads) are linked as they are. The test
# zolvactl_static_link_test checks the result.
#
# Without a sanitizer (whose run-time needs the dynamic loader) the program goes all the way:
# linked -static, with no dynamic loader at all. Loading and relocating the shared C++ run-time
# alone (libstdc++, libm, libgcc_s) costs about 3 ms of each run on our machines, the whole
# loader 7 to 8 ms of a `zolvactl list pd`. Debian ships spdlog and fmt as shared libraries
# only, so their definitions are compiled from the installed headers into
# zolvactl_spdlog_fmt (static_spdlog.cc, static_fmt.cc) and zlib comes from libz.a. The tool
# resolves no host names through the C library (it dials the loopback address through
# gRPC's own resolver) and loads no modules, the two things a static C library cannot do.

# Library names of the static gRPC (without SSL: the tool dials plaintext on loopback),
# protobuf and abseil, in the order pkg-config gives them; upb, re2, c-ares and
# address_sorting are missing from Debian's .pc files.
pkg_check_modules(ZOLVACTL_GRPC_PC REQUIRED grpc++_unsecure protobuf)
set(_zolvactl_static_names ${ZOLVACTL_GRPC_PC_STATIC_LIBRARIES} upb re2 cares address_sorting)
set(_zolvactl_skip_names atomic rt pthread dl m z)  # system or shared: linked as they are
set(ZOLVACTL_STATIC_GRPC_ARCHIVES)
foreach(name IN LISTS _zolvactl_static_names)
  if(name IN_LIST _zolvactl_skip_names)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "ZOLVACTL_A_${name}" var)
  find_library(${var} NAMES lib${name}.a)
  if(NOT ${var})
    message(FATAL_ERROR "ZOLVA_STATIC_TOOL: no static archive lib${name}.a "
                        "(install libgrpc++-dev, libgrpc-dev, libprotobuf-dev, libabsl-dev, "
                        "libre2-dev, libc-ares-dev, or configure with -DZOLVA_STATIC_TOOL=OFF)")
  endif()
  list(APPEND ZOLVACTL_STATIC_GRPC_ARCHIVES ${${var}})
endforeach()
list(REMOVE_DUPLICATES ZOLVACTL_STATIC_GRPC_ARCHIVES)

set(ZOLVACTL_FULLY_STATIC OFF)
if(NOT ZOLVA_SANITIZE AND NOT ZOLVA_TSAN)
  set(ZOLVACTL_FULLY_STATIC ON)
  find_library(ZOLVACTL_A_z NAMES libz.a)
  if(NOT ZOLVACTL_A_z)
    message(FATAL_ERROR "ZOLVA_STATIC_TOOL: no static archive libz.a (install zlib1g-dev)")
  endif()
  add_library(zolvactl_spdlog_fmt STATIC static_spdlog.cc static_fmt.cc)
  set_target_properties(zolvactl_spdlog_fmt PROPERTIES UNITY_BUILD OFF)
  # The definitions as the rest of the program declares them: the same compile definitions.
  target_compile_definitions(zolvactl_spdlog_fmt PRIVATE
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
endif()

# zolvactl_link_static(<program> <library>): links <program> with the archives of <library>'s
# link closure and the static gRPC/protobuf/abseil, as described above.
function(zolvactl_link_static program library)
  set(queue ${library})
  set(seen)
  set(archives)
  set(external)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    # "::@(dir)" markers: links made from another folder than the target's.
    if(item MATCHES "^::@" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^(gRPC|protobuf)::")
      continue()  # replaced by the static archives
    endif()
    if(ZOLVACTL_FULLY_STATIC AND item MATCHES "^(spdlog::spdlog|fmt::fmt|ZLIB::ZLIB)$")
      continue()  # zolvactl_spdlog_fmt and libz.a
    endif()
    if(item MATCHES "\\$<")
      message(FATAL_ERROR "zolvactl_link_static: cannot follow ${item} (from ${library})")
    endif()
    if(NOT TARGET ${item})
      list(APPEND external ${item})  # a plain library name or a flag
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives $<TARGET_FILE:${item}>)
      add_dependencies(${program} ${item})
    elseif(NOT imported AND type STREQUAL "INTERFACE_LIBRARY")
    elseif(imported)
      # Linked as it is, so it must not bring the shared gRPC or protobuf along.
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      if(deps AND "${deps}" MATCHES "(gRPC|protobuf)::|libgrpc|libprotobuf")
        message(FATAL_ERROR "zolvactl_link_static: ${item} brings gRPC or protobuf: ${deps}")
      endif()
      list(APPEND external ${item})
      continue()
    else()
      message(FATAL_ERROR "zolvactl_link_static: ${item} is a ${type}")
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  # One group: the archives refer to each other in both directions.
  if(ZOLVACTL_FULLY_STATIC)
    add_dependencies(${program} zolvactl_spdlog_fmt)
    target_link_libraries(${program} PRIVATE
      -Wl,--start-group ${archives} ${ZOLVACTL_STATIC_GRPC_ARCHIVES}
      $<TARGET_FILE:zolvactl_spdlog_fmt> -Wl,--end-group
      ${external} ${ZOLVACTL_A_z} Threads::Threads -latomic)
    target_link_options(${program} PRIVATE -static)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # -static makes a program at fixed addresses already: clang calls the sanitizer build's
      # -no-pie unused here.
      target_link_options(${program} PRIVATE -Wno-unused-command-line-argument)
    endif()
  else()
    target_link_libraries(${program} PRIVATE
      -Wl,--start-group ${archives} ${ZOLVACTL_STATIC_GRPC_ARCHIVES} -Wl,--end-group
      ${external} ZLIB::ZLIB Threads::Threads -Wl,--push-state,--as-needed -latomic
      -Wl,--pop-state)
  endif()
endfunction()
