// zolvactl_test_machine DIR: a simulated machine without drives for the tool's
// tests (Windows folders, install folders; nothing else is needed).
#include <cstdio>
#include <exception>

#include "simhost/machine/init.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zolvactl_test_machine DIR\n");
    return 2;
  }
  try {
    simhost::InitOptions options;
    options.nvme_count = 0;
    options.nvme_given = true;
    simhost::init_machine(argv[1], options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zolvactl_test_machine: %s\n", e.what());
    return 1;
  }
  return 0;
}
