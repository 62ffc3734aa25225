// Leak-check suppressions built into the program when it is built with AddressSanitizer.
// The tests' suppression file names the gRPC, protobuf, abseil and c-ares runtimes by their
// shared libraries ("leak:libcares"): memory those runtimes keep until the process exits.
// This program holds static copies of them (static_link.cmake), so the same memory is
// named here by the runtimes' function names.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ares_\n"
         "leak:grpc_\n"
         "leak:gpr_\n"
         "leak:grpc_core::\n"
         "leak:grpc_event_engine::\n"
         "leak:google::protobuf::\n"
         "leak:absl::\n";
}
#endif
