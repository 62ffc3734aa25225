// The Windows side of crt_system (process.h): the C runtime's system(), which runs the command
// through the command interpreter named by COMSPEC.
#include <cstdlib>

#include "windows/w32/process.h"

namespace w32 {

int crt_system(const char* command) {
  return std::system(command);
}

}  // namespace w32
