# Sources of the Windows compile that are compiled alone instead of in a batch, each with why.
#   the spdlog definitions of the static tool: spdlog's "-inl.h" headers use the SDK's macros
#   (INVALID_HANDLE_VALUE, INVALID_FILE_ATTRIBUTES) that the Windows flavour of w32 takes away
set_source_files_properties(${ZOLVA_ROOT}/zolvactl/static_spdlog.cc PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
