// The text `zolva-simhost show` prints: what the machine is made of and its current state.
#pragma once

#include <string>

#include "simhost/machine/machine.h"

namespace simhost::tool {

std::string describe(const Machine& m);

}  // namespace simhost::tool
