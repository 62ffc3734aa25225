// zolva_l10n_file OUT: writes the built-in US English event catalogue as the localisation file
// the installation carries (l10n\en-us.json), which zolvactl reads to word listed events.
#include <iostream>
#include <string>
#include <vector>

#include "zolvaserver/events/l10n_file_tool.h"

int main(int argc, char** argv) {
  return zolva::run_l10n_file_tool(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
}
