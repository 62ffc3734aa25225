// JSON text of the envelope: four blanks per level, invalid UTF-8 replaced,
// and <, > and & inside texts written as \u003c, \u003e and \u0026.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zolvactl::zvoutput {

using Json = nlohmann::ordered_json;

std::string JsonText(const Json& value);

}  // namespace zolvactl::zvoutput
