// Finds one member of a JSON document's top-level object without parsing the rest: the other
// members' values are skipped by their structure (strings by their quotes and escapes,
// objects and arrays by their brackets), so a large document costs little more than a scan
// of its bytes. A skimmer, not a validator: inside skipped values only the strings and the
// pairing of brackets are checked. Machine::current_windows reads host.json's "windows" member
// with it.
#pragma once

#include <optional>
#include <string_view>

namespace simhost {

struct MemberScan {
  bool followed = false;                  // the object could be followed up to the member
                                          // (or, without it, to its end)
  std::optional<std::string_view> value;  // the member's value text, first byte to last
};

// The top-level member named `key` (the name as written, without escapes). Not followed: the
// document is not an object, or is cut short or malformed before the member. The member's
// value itself is not checked: parse it.
MemberScan TopLevelMember(std::string_view json, std::string_view key);

}  // namespace simhost
