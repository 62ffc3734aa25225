/*
 * Checks the arguments, then writes the built-in catalogue and a final newline to the named file,
 * reporting through the exit status and `err`.
 */
#include "zolvaserver/events/l10n_file_tool.h"

#include <fstream>

#include "zolvaserver/events/builtin_event_catalogue.h"

namespace zolva {

int run_l10n_file_tool(const std::vector<std::string>& args, std::ostream& err) {
  constexpr const char* kUsage = "usage: zolva_l10n_file OUT\n";
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') {
      err << "zolva_l10n_file: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  if (args.size() != 1 || args[0].empty()) {
    err << kUsage;
    return 2;
  }
  std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
  out << builtin_event_catalogue() << "\n";
  // Closing flushes the buffered text, so a late write failure also shows in the check below, as a
  // failed open does.
  out.close();
  if (!out) {
    err << "zolva_l10n_file: cannot write " << args[0] << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zolva
