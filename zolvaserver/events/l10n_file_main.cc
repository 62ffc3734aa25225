// zolva_l10n_file OUT: writes the built-in US English event catalogue as the localisation file
// the installation carries (l10n\en-us.json), which zolvactl reads to word listed events.
#include <cstdio>
#include <fstream>

#include "zolvaserver/events/builtin_event_catalogue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zolva_l10n_file OUT\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << zolva::builtin_event_catalogue() << "\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "zolva_l10n_file: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
