/*
 * Keeps a list of planned failures in the machine's state and hands them out call by call. Faults
 * enter as JSON through add_fault; a simulated call asks hit_fault, which finds the first entry
 * that fits, lowers its skip or count in the same state update and returns the failure in both
 * error forms. Fault::from_json checks an entry's form both when faults are listed and when a call
 * is matched, so an entry written by hand meets the same rules.
 */
#include "simhost/machine/faults.h"

#include <fmt/format.h>

#include <set>

#include "simhost/machine/host_config.h"
#include "simhost/machine/machine.h"

namespace simhost {

using nlohmann::json;

// Writes the form that from_json reads back. An empty match and an unset error or hresult are left
// out, since from_json wants exactly one of the two codes.
json Fault::to_json() const {
  json j = {{"point", point}, {"count", count}, {"skip", skip}};
  if (!match.empty()) j["match"] = match;
  if (error) j["error"] = *error;
  if (hresult) j["hresult"] = fmt::format("0x{:08x}", static_cast<uint32_t>(*hresult));
  return j;
}

Fault Fault::from_json(const json& j, const std::string& member) {
  auto fail = [&](const std::string& m, const std::string& why) {
    throw HostConfigError(fmt::format("host.json: member '{}': {}", m, why));
  };
  if (!j.is_object()) fail(member, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    static const std::set<std::string> known = {"point",   "match", "error",
                                                "hresult", "count", "skip"};
    // A misspelt member is refused; ignoring it would leave a default in force unnoticed.
    if (!known.count(it.key())) fail(member + "." + it.key(), "unknown member");
  }
  Fault f;
  if (!j.contains("point") || !j["point"].is_string() || j["point"].get<std::string>().empty())
    fail(member + ".point", "must be a non-empty text");
  f.point = j["point"].get<std::string>();
  if (j.contains("match")) {
    if (!j["match"].is_string()) fail(member + ".match", "must be a text");
    f.match = j["match"].get<std::string>();
  }
  if (j.contains("error"))
    f.error = static_cast<uint32_t>(parse_number(j["error"], member + ".error", 0xFFFFFFFF));
  if (j.contains("hresult")) f.hresult = parse_hresult(j["hresult"], member + ".hresult");
  if (f.error.has_value() == f.hresult.has_value())
    fail(member, "give exactly one of error and hresult");
  if (j.contains("count")) {
    const json& c = j["count"];
    // -1 is tested before parse_number, which refuses negative numbers.
    if (c.is_number_integer() && c.get<int64_t>() == -1) {
      f.count = -1;
    } else {
      f.count = static_cast<int64_t>(parse_number(c, member + ".count", INT64_MAX));
      if (f.count == 0) fail(member + ".count", "must be at least 1 (or -1 for every call)");
    }
  }
  if (j.contains("skip")) f.skip = parse_number(j["skip"], member + ".skip", UINT32_MAX);
  return f;
}

void add_fault(StateStore& state, const Fault& fault) {
  state.update([&](json& s) {
    // s["faults"] creates a null member when there is none, so this also starts the list in a
    // fresh state.
    if (!s["faults"].is_array()) s["faults"] = json::array();
    s["faults"].push_back(fault.to_json());
  });
}

size_t clear_faults(StateStore& state, const std::string& point) {
  size_t removed = 0;
  state.update([&](json& s) {
    if (!s.contains("faults") || !s["faults"].is_array()) return;
    json kept = json::array();
    for (const auto& f : s["faults"]) {
      if (point.empty() || f.value("point", "") == point) {
        ++removed;
      } else {
        kept.push_back(f);
      }
    }
    s["faults"] = kept;
  });
  return removed;
}

std::vector<Fault> list_faults(const StateStore& state) {
  std::vector<Fault> out;
  json s = state.read();
  if (!s.contains("faults") || !s["faults"].is_array()) return out;
  // One malformed entry makes the whole listing throw; the index in the member name tells which.
  for (size_t i = 0; i < s["faults"].size(); ++i)
    out.push_back(Fault::from_json(s["faults"][i], fmt::format("state.json faults[{}]", i)));
  return out;
}

bool glob_match(std::string_view p, std::string_view t) {
  // star is the last * met and mark the text position its run ends at. On a mismatch the * takes
  // one more character and matching resumes after it; only the last * is retried. For a*c and
  // abbc, b fails against c twice, so mark moves from 1 to 3 and c then matches.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {
std::optional<FaultHit> take_fault(const Machine& machine, std::string_view point,
                                   std::string_view subject) {
  // Fast path: most calls name a point no fault mentions.
  auto snap = machine.state().snapshot();
  const auto list = snap->find("faults");
  if (list == snap->end() || !list->is_array()) return std::nullopt;
  bool named = false;
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    const auto p = f.find("point");
    if (p != f.end() && p->is_string() && p->get_ref<const std::string&>() == point) named = true;
  }
  // The snapshot only answers whether the point is named at all. The decision is made again inside
  // update, because the list may have changed since.
  if (!named) return std::nullopt;

  std::optional<Fault> taken;
  machine.state().update([&](json& s) {
    taken.reset();
    if (!s.contains("faults") || !s["faults"].is_array()) return;
    json& list = s["faults"];
    for (size_t i = 0; i < list.size(); ++i) {
      Fault f = Fault::from_json(list[i], "state.json faults");
      if (f.point != point || (!f.match.empty() && !glob_match(f.match, subject))) continue;
      // The first entry that fits settles the call even when it only lowers skip, so later entries
      // do not see this call. With skip 2 and count 2, calls 1 and 2 pass, 3 and 4 fail, and the
      // entry is erased at the last. A count of -1 is left as it is.
      if (f.skip > 0) {
        list[i]["skip"] = f.skip - 1;
        return;
      }
      taken = f;
      if (f.count > 0) {
        if (f.count == 1) {
          list.erase(i);
        } else {
          list[i]["count"] = f.count - 1;
        }
      }
      return;
    }
  });
  if (!taken) return std::nullopt;
  FaultHit hit;
  if (taken->error) {
    // 112 is 0x70 and becomes 0x80070070; error 0 stays 0 in both forms.
    hit.error = *taken->error;
    hit.hresult =
        *taken->error == 0 ? 0 : static_cast<int32_t>((*taken->error & 0xFFFF) | 0x80070000u);
  } else {
    hit.hresult = *taken->hresult;
    uint32_t h = static_cast<uint32_t>(hit.hresult);
    // Undoes the same wrapping: 0x80070005 gives error 5, while 0x80041010 has another facility
    // and is passed on whole.
    hit.error = (h & 0xFFFF0000u) == 0x80070000u ? (h & 0xFFFF) : h;
  }
  machine.journal().record(
      "fault", {{"point", point}, {"subject", subject}},
      {{"error", hit.error},
       {"hresult", fmt::format("0x{:08x}", static_cast<uint32_t>(hit.hresult))}});
  return hit;
}
}  // namespace

std::optional<FaultHit> hit_fault(const Machine& machine, std::string_view point,
                                  std::string_view subject) {
  try {
    return take_fault(machine, point, subject);
  } catch (const std::exception& e) {
    // A damaged state.json must not throw into the caller's Windows call; it gives no fault.
    machine.journal().record("fault", {{"point", point}, {"subject", subject}},
                             {{"unreadable", e.what()}});
    return std::nullopt;
  }
}

}  // namespace simhost
