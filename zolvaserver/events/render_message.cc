#include "zolvaserver/events/render_message.h"

namespace zolva {

std::string render_message(const std::string& message_template,
                           const std::map<std::string, std::string>& keys) {
  std::string out;
  out.reserve(message_template.size() + 32);
  std::string::size_type pos = 0;
  while (pos < message_template.size()) {
    const std::string::size_type open = message_template.find("${", pos);
    if (open == std::string::npos) break;
    // The name runs to the first closing brace and must not be empty; "${}" is no
    // placeholder, and with no closing brace left no later "${" can be one either.
    const std::string::size_type close = message_template.find('}', open + 2);
    if (close == std::string::npos) break;
    if (close == open + 2) {
      out.append(message_template, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(message_template, pos, open - pos);
    const auto it = keys.find(message_template.substr(open + 2, close - open - 2));
    out += it != keys.end() ? it->second : "???";
    pos = close + 1;
  }
  if (pos < message_template.size()) out.append(message_template, pos, std::string::npos);
  return out;
}

}  // namespace zolva
