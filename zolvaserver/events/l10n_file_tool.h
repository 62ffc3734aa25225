// The work of zolva_l10n_file OUT: the built-in US English event catalogue written as the
// localisation file the installation carries (l10n\en-us.json).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zolva {

// `args` are the arguments after the program name: exactly one, the output file. An argument
// that starts with "-" is an option, and the program knows none: it is refused rather than
// taken for a file name ("--help" would otherwise be written as a catalogue). Returns the exit
// status, 0 written, 1 the file cannot be written, 2 a usage error; each failure says why on
// `err`.
int run_l10n_file_tool(const std::vector<std::string>& args, std::ostream& err);

}  // namespace zolva
