#pragma once

#include <map>
#include <string>

namespace zolva {

// Fills the placeholders ${name} of `message_template` (a dollar sign, an opening brace,
// one or more characters other than a closing brace, a closing brace) with the values of
// `keys`; a name without a value becomes "???". Inserted values are never searched again,
// so a value holding "${a}" stays as it is. Stateless; never fails.
std::string render_message(const std::string& message_template,
                           const std::map<std::string, std::string>& keys);

}  // namespace zolva
