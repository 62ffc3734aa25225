// The service's standard output goes to logs\zolva_server.stdout.log.
//
// The service program defines the one instance at namespace scope of its entry's translation
// unit, so it is built during static initialisation, before main, whatever the command line:
//   static zolva::StdoutRedirect stdout_redirect;
// Only the standard output handle (STD_OUTPUT_HANDLE) is replaced; standard error keeps its
// handle. A failed open is not reported: the invalid handle is installed anyway and later console
// output is lost.
#pragma once

#include <string>

#include "w32/types.h"

namespace zolva {

class StdoutRedirect {
 public:
  StdoutRedirect();   // opens the log, appends "========[date.time]========\n", installs it
  ~StdoutRedirect();  // closes the handle when it is valid
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  w32::HANDLE handle() const { return handle_; }
  const std::string& path() const { return path_; }

 private:
  w32::HANDLE handle_;
  std::string path_;
};

// Writes text to the process's standard output handle (the log once redirected); failures are
// ignored, as console output is.
void print_stdout(const std::string& text);

}  // namespace zolva
