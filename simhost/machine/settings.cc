/*
 * Applies one KEY=VALUE assignment to a machine, choosing the target by the key's prefix: a
 * registry value or a member in the state store, or else a member of host.json. State changes run
 * inside the store's update(), so an exception there leaves the stored state as it was. Host
 * changes are made on a copy of the document, which is parsed and checked before it replaces the
 * file. The journal entry comes last, so a refused assignment leaves none.
 */
#include "simhost/machine/settings.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "simhost/machine/devices.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/init.h"
#include "simhost/machine/machine.h"

namespace simhost {

using nlohmann::json;

namespace {

// "a.b.2.c" or "a.b[2].c": the segments a, b, 2, c.
std::vector<std::string> split_path(const std::string& path) {
  // Splits at dots first and then takes the index suffixes off each part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Trailing "[N]" index segments, as the documentation writes list members.
    std::vector<std::string> indices;
    // Indexes come off from the back and are inserted at the front, which keeps their order:
    // "b[2][3]" gives b, 2, 3.
    while (!part.empty() && part.back() == ']') {
      const size_t open = part.rfind('[');
      // Refuses empty brackets: in "b[]" open is 1 and 3 > 2 throws, while "b[2]" has 3 > 3 and
      // passes.
      if (open == std::string::npos || open + 2 > part.size() - 1)
        throw MachineError(fmt::format("set: '{}': '{}' is not NAME[INDEX]", path, part));
      indices.insert(indices.begin(), part.substr(open + 1, part.size() - open - 2));
      part.resize(open);
    }
    parts.push_back(part);
    parts.insert(parts.end(), indices.begin(), indices.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Catches "a..b", a dot at either end, and an index without a name such as "[2]".
  for (const auto& p : parts)
    if (p.empty()) throw MachineError(fmt::format("set: '{}' has an empty path segment", path));
  return parts;
}

// The top-level members of host.json that some part of simhost reads (simhost/README.md and
// the parts' READMEs); a key outside them would be stored and read by nothing.
bool known_top_level(const std::string& name) {
  static const char* const kKnown[] = {"windows",  "cpu",    "wmi",     "registry", "pci",
                                       "nvme",     "scsi",   "os_disk", "volumes",  "devices",
                                       "commands", "faults", "kdriver", "gpu",      "bmc"};
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return name == k; });
}

// Sets doc at the dotted path, creating objects on the way.
void assign(json& doc, const std::string& path, const json& value) {
  // Walks down one segment at a time. On a throw, doc may already hold objects created on the way,
  // so callers pass a document they can discard.
  json* node = &doc;
  auto parts = split_path(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (node->is_array()) {
      size_t index;
      try {
        size_t used = 0;
        // stoul stops at the first character that is not a digit, so `used` is what refuses "2x";
        // the throw lands in the catch below.
        index = std::stoul(p, &used);
        if (used != p.size()) throw std::invalid_argument(p);
      } catch (const std::exception&) {
        throw MachineError(fmt::format("set: '{}' is a list; '{}' is not an index", path, p));
      }
      // An element that does not exist would be a new device or entry made of one member.
      if (index >= node->size())
        throw MachineError(fmt::format("set: '{}': the list has no element {} ({} elements)", path,
                                       index, node->size()));
      node = &(*node)[index];
    } else {
      if (!node->is_object()) {
        // Only null turns into an object. A number, text or other scalar in the middle of the path
        // is refused and not overwritten.
        if (!node->is_null())
          throw MachineError(fmt::format("set: '{}': '{}' is not an object", path, p));
        *node = json::object();
      }
      node = &(*node)[p];
    }
    if (last) *node = value;
  }
}

// 5 becomes a number and "5" in quotes a text; 0x80041002 is not JSON and so is kept as text, as
// is an empty value.
json read_value(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json(text) : v;
}

// The new text goes to a file beside the target and is renamed over it, so a reader opening
// host.json finds the old document or the new one, not a half-written one.
void write_host_json(const std::filesystem::path& p, const json& doc) {
  const auto tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << host_json_text(doc);
    if (!out) throw MachineError(fmt::format("cannot write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) throw MachineError(fmt::format("cannot replace {}: {}", p.string(), ec.message()));
}

}  // namespace

void set_machine_value(const std::string& dir, const std::string& assignment,
                       const std::function<void(const json& host)>& check) {
  // Only the first '=' separates, so "a=b=c" sets a to the text "b=c".
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0)
    throw MachineError(fmt::format("set: '{}' is not KEY=VALUE", assignment));
  const std::string key = assignment.substr(0, eq);
  const json value = read_value(assignment.substr(eq + 1));
  auto m = Machine::open(dir);

  if (key.rfind("registry.", 0) == 0) {
    std::string full = key.substr(9);
    // Slashes may stand for backslashes. The last separator then divides key from value name:
    // HKLM/SYSTEM/Foo/Bar gives the key HKLM\SYSTEM\Foo and the name Bar.
    std::replace(full.begin(), full.end(), '/', '\\');
    size_t cut = full.rfind('\\');
    std::string path = cut == std::string::npos ? "" : canonical_registry_key(full.substr(0, cut));
    // The key needs a separator of its own, so a value directly below a root is refused.
    if (path.empty() || path.find('\\') == std::string::npos)
      throw MachineError(fmt::format("set: '{}' is not registry.HKLM\\<key>\\<value name>", key));
    const std::string name = full.substr(cut + 1);
    // The result is dropped; the call serves to reject a bad value before the state is touched.
    // Null means deletion and has nothing to parse.
    if (!value.is_null()) parse_registry_value(value, "registry." + path + "." + name);
    m->state().update([&](json& s) {
      json& reg = s["registry"];
      if (!reg.is_object()) reg = json::object();
      std::string stored = path;
      // Registry keys match without regard to case. Reusing the spelling already stored avoids a
      // second entry for the same key.
      for (auto it = reg.begin(); it != reg.end(); ++it) {
        std::string a = it.key(), b = path;
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        if (a == b) stored = it.key();
      }
      json& values = reg[stored];
      if (!values.is_object()) values = json::object();
      for (auto it = values.begin(); it != values.end(); ++it) {
        // The old entry goes first, so a new spelling of the name replaces it; for null this is
        // the whole deletion. The loop must end here because the erase invalidates its iterator.
        if (strcasecmp(it.key().c_str(), name.c_str()) == 0) {
          values.erase(it.key());
          break;
        }
      }
      if (!value.is_null()) values[name] = value;
    });
    m->journal().record("set", {{"key", key}, {"value", value}}, {{"ok", true}});
    return;
  }
  if (key.rfind("state.", 0) == 0) {
    const std::string path = key.substr(6);
    m->state().update([&](json& s) { assign(s, path, value); });
    m->journal().record("set", {{"key", key}, {"value", value}}, {{"ok", true}});
    return;
  }
  json doc = m->host().raw;
  // An unlisted member is still accepted when the document already has it.
  const std::string top = split_path(key).front();
  if (!known_top_level(top) && !doc.contains(top))
    throw MachineError(fmt::format("set: '{}': host.json has no member '{}'", key, top));
  assign(doc, key, value);
  // Each throws naming the member; nothing is written then.
  parse_host_config(doc);
  parse_storage_config(doc);
  if (check) check(doc);
  write_host_json(std::filesystem::path(dir) / "host.json", doc);
  // The prefix has no dot, so "pci=..." and "pci[0]..." also lead here, after host.json has been
  // replaced.
  if (key.rfind("pci", 0) == 0) write_pci_config_files(dir, doc);
  m->journal().record("set", {{"key", key}, {"value", value}}, {{"ok", true}});
}

}  // namespace simhost
