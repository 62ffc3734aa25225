# Programs linked with gRPC, protobuf and abseil from Debian's static archives.
#
# Why: with the shared libraries a start of the tool or the service is dominated by the dynamic
# loader: about 60 libraries (gRPC, protobuf and 55 of abseil), their symbol lookups, their
# relocations, and their mappings and write protections, each a page-table change. The static
# archives bring that to a few shared libraries (libc, libstdc++, spdlog, fmt, zlib, and for the
# service SQLite, yaml-cpp, libpci and OpenSSL). Measured on a quiet machine, sanitizer build: a
# start and stop of the service on a 4-drive machine 0.65-0.69 CPU-seconds against 0.70-0.73
# shared, 1,130 page faults fewer.
#
# How: the project libraries carry the shared gRPC/protobuf/abseil targets along (zvapi_proto
# links them PUBLIC), and a program holding one static and one shared copy of protobuf aborts at
# start ("File already exists in database"). So the program does not link the library targets:
# it links their archive files, found by walking the link closure of the library, with every
# gRPC::*, protobuf::* and absl::* item left out and the static archives put in its place; the
# link options the closure's own libraries ask for are kept, and the objects its interface
# targets carry (a platform's, zolva_platform_*) go into the program. Other
# imported targets (spdlog, fmt, zlib, SQLite, threads) are linked as they are, and must not
# bring one of the three along.
#
# Without a sanitizer (whose run-time needs the dynamic loader) a program can go all the way
# (FULLY_STATIC): linked -static, with no dynamic loader at all. Debian ships spdlog and fmt as
# shared libraries only, so their definitions are then compiled from the installed headers
# into zolva_spdlog_fmt (zolvactl/static_spdlog.cc, static_fmt.cc) and zlib comes from libz.a.
# Such a program must resolve no host names through the C library and load no modules, the two
# things a static C library cannot do (the tool: it dials the loopback address through gRPC's
# own resolver).
#
# Memory the runtimes keep until exit is no longer in a library the leak check's suppression
# file can name ("leak:libgrpc"): a program that keeps some names it by function instead
# (zolvactl/lsan_suppressions.cc).

# zolva_static_grpc_archives(<out> MODULES <pkg-config module>... [EXTRA <library name>...]):
# the static archives of the modules' libraries in the order pkg-config gives them, after the
# EXTRA ones (libraries without a .pc file of their own, such as grpc++_reflection); upb, re2,
# c-ares and address_sorting, missing from Debian's .pc files, come last. System and shared-only
# libraries (libc's, libatomic, zlib, OpenSSL) are not among them: programs link those as they
# are.
function(zolva_static_grpc_archives out)
  cmake_parse_arguments(A "" "" "MODULES;EXTRA" ${ARGN})
  string(MAKE_C_IDENTIFIER "ZOLVA_STATIC_PC_${A_MODULES}" pc)
  pkg_check_modules(${pc} REQUIRED ${A_MODULES})
  set(names ${A_EXTRA} ${${pc}_STATIC_LIBRARIES} upb re2 cares address_sorting)
  set(skip atomic rt pthread dl m z ssl crypto)
  set(archives)
  foreach(name IN LISTS names)
    if(name IN_LIST skip)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "ZOLVA_A_${name}" var)
    find_library(${var} NAMES lib${name}.a)
    if(NOT ${var})
      message(FATAL_ERROR "no static archive lib${name}.a (install libgrpc++-dev, libgrpc-dev, "
                          "libprotobuf-dev, libabsl-dev, libre2-dev, libc-ares-dev)")
    endif()
    list(APPEND archives ${${var}})
  endforeach()
  list(REMOVE_DUPLICATES archives)
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# zolva_spdlog_fmt: the definitions of spdlog and fmt as a static library, for FULLY_STATIC
# programs; defined once, at the first call that needs it.
function(zolva_define_spdlog_fmt)
  if(TARGET zolva_spdlog_fmt)
    return()
  endif()
  add_library(zolva_spdlog_fmt STATIC ${CMAKE_SOURCE_DIR}/zolvactl/static_spdlog.cc
    ${CMAKE_SOURCE_DIR}/zolvactl/static_fmt.cc)
  set_target_properties(zolva_spdlog_fmt PROPERTIES UNITY_BUILD OFF)
  # The definitions as the rest of the program declares them: the same compile definitions.
  target_compile_definitions(zolva_spdlog_fmt PRIVATE
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()

# zolva_link_static(<program> <library> ARCHIVES <archive>... [FULLY_STATIC]): links <program>
# with the archives of <library>'s link closure and the given static gRPC/protobuf/abseil
# archives (zolva_static_grpc_archives), as described above.
function(zolva_link_static program library)
  cmake_parse_arguments(L "FULLY_STATIC" "" "ARCHIVES" ${ARGN})
  if(L_FULLY_STATIC)
    zolva_define_spdlog_fmt()
    find_library(ZOLVA_A_z NAMES libz.a)
    if(NOT ZOLVA_A_z)
      message(FATAL_ERROR "no static archive libz.a (install zlib1g-dev)")
    endif()
  endif()
  set(queue ${library})
  set(seen)
  set(archives)
  set(external)
  set(options)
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
    if(item MATCHES "^(gRPC|protobuf|absl)::")
      continue()  # replaced by the static archives
    endif()
    if(L_FULLY_STATIC AND item MATCHES "^(spdlog::spdlog|fmt::fmt|ZLIB::ZLIB)$")
      continue()  # zolva_spdlog_fmt and libz.a
    endif()
    if(item MATCHES "\\$<")
      message(FATAL_ERROR "zolva_link_static: cannot follow ${item} (from ${library})")
    endif()
    if(NOT TARGET ${item})
      if(item MATCHES "^(zolva|zv|simhost)")
        # A target of ours not defined yet: linked by name, it would bring its own links (the
        # shared fmt of a simhost library, say) past this walk.
        message(FATAL_ERROR "zolva_link_static: ${item} (from ${library}) is not defined yet: "
                            "set ZOLVA_STATIC_LINK on ${program} instead of calling this early")
      endif()
      list(APPEND external ${item})  # a plain library name or a flag
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives $<TARGET_FILE:${item}>)
      add_dependencies(${program} ${item})
    elseif(NOT imported AND type STREQUAL "INTERFACE_LIBRARY")
      # A platform's objects (zolva_platform_*: $<TARGET_OBJECTS:...>) go into the program.
      get_target_property(sources ${item} INTERFACE_SOURCES)
      if(sources)
        target_sources(${program} PRIVATE ${sources})
      endif()
    elseif(imported)
      # Linked as it is, so it must not bring the shared gRPC, protobuf or abseil along.
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      if(deps AND "${deps}" MATCHES "(gRPC|protobuf|absl)::|libgrpc|libprotobuf|libabsl")
        message(FATAL_ERROR "zolva_link_static: ${item} brings gRPC, protobuf or abseil: ${deps}")
      endif()
      list(APPEND external ${item})
      continue()
    else()
      message(FATAL_ERROR "zolva_link_static: ${item} is a ${type}")
    endif()
    get_target_property(link_options ${item} INTERFACE_LINK_OPTIONS)
    if(link_options)
      list(APPEND options ${link_options})
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  if(options)
    list(REMOVE_DUPLICATES options)
    target_link_options(${program} PRIVATE ${options})
  endif()
  # One group: the archives refer to each other in both directions.
  if(L_FULLY_STATIC)
    add_dependencies(${program} zolva_spdlog_fmt)
    target_link_libraries(${program} PRIVATE
      -Wl,--start-group ${archives} ${L_ARCHIVES}
      $<TARGET_FILE:zolva_spdlog_fmt> -Wl,--end-group
      ${external} ${ZOLVA_A_z} Threads::Threads -latomic)
    target_link_options(${program} PRIVATE -static)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # -static makes a program at fixed addresses already: clang calls the sanitizer build's
      # -no-pie unused here.
      target_link_options(${program} PRIVATE -Wno-unused-command-line-argument)
    endif()
  else()
    target_link_libraries(${program} PRIVATE
      -Wl,--start-group ${archives} ${L_ARCHIVES} -Wl,--end-group
      ${external} ZLIB::ZLIB Threads::Threads -Wl,--push-state,--as-needed -latomic
      -Wl,--pop-state)
  endif()
endfunction()

# zolva_static_link_test(<name> <program> <arg>...): a test that fails when <program> names a
# shared gRPC, protobuf or abseil library beside its static copy (its needed libraries are
# printed), or does not run with the arguments.
function(zolva_static_link_test name program)
  string(JOIN " " run ${ARGN})
  add_test(NAME ${name}
    COMMAND sh -c "readelf -d \"$1\" | grep NEEDED; ! readelf -d \"$1\" | grep -E 'lib(grpc|gpr|protobuf|absl|upb|re2|cares|address_sorting)' && \"$1\" ${run} >/dev/null"
      sh $<TARGET_FILE:${program}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZOLVA_TEST_ENV}")
endfunction()
