#include "zolvactl/output/json_text.h"

namespace zolvactl::zvoutput {

std::string JsonText(const Json& value) {
  std::string text = value.dump(4, ' ', false, Json::error_handler_t::replace);
  // Outside texts JSON has none of these characters, so every one is inside a text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zolvactl::zvoutput
