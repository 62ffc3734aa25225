/*
 * Implements the registry calls on top of the "registry" object in the machine's JSON state, so
 * keys and values outlive the handles used to write them. Calls that read or change data turn a
 * handle into a full path through key_of and join, consult the state, and use finish to journal
 * the arguments and result. Open handles sit in a process-wide table under keys_mutex, separate
 * from the stored data, so a key can vanish from the state while a handle to it stays open. Errors
 * from the state are caught and returned as Windows codes.
 */
#include "w32/registry.h"

#include <cstring>
#include <map>
#include <mutex>

#include "simhost/machine/host_config.h"
#include "simhost/w32/internal.h"
#include "simhost/w32/path_map.h"

namespace w32 {
namespace {

using detail::iequal;

using nlohmann::json;
using simhost::RegistryValueConfig;

// The path keeps the caller's spelling, which may differ in case from the stored one, so lookups
// have to go through stored_key or key_exists. The access requested at open is kept in sam, where
// RegSetValueExA and RegDeleteValueA look for KEY_SET_VALUE.
struct OpenKey {
  std::string path;  // canonical "HKLM\\A\\B"
  REGSAM sam;
};

// Guards both open_keys() and next_key.
std::mutex keys_mutex;
// The map is allocated once and never destroyed, so handles can still be closed while static
// objects are being torn down.
std::map<uintptr_t, OpenKey>& open_keys() {
  static auto* m = new std::map<uintptr_t, OpenKey>;
  return *m;
}
// Handles count up in steps of 4 and are not reused, so a closed handle stays invalid instead of
// naming a newer key.
uintptr_t next_key = 0x10000000;

// The key a handle names, with its access; false for an unknown handle.
bool key_of(HKEY key, OpenKey* out) {
  auto v = reinterpret_cast<uintptr_t>(key);
  // The predefined roots have no table entry; they resolve without the lock and carry full access.
  if (key == HKEY_LOCAL_MACHINE) return *out = {"HKLM", KEY_ALL_ACCESS}, true;
  if (key == HKEY_CURRENT_USER) return *out = {"HKCU", KEY_ALL_ACCESS}, true;
  if (key == HKEY_CLASSES_ROOT) return *out = {"HKCR", KEY_ALL_ACCESS}, true;
  std::lock_guard<std::mutex> g(keys_mutex);
  auto it = open_keys().find(v);
  if (it == open_keys().end()) return false;
  *out = it->second;
  return true;
}

// Slashes become backslashes and separators at both ends are dropped: "HKLM" with
// "/SOFTWARE/Test/" gives "HKLM\SOFTWARE\Test". A null, empty or separator-only subkey names the
// base key itself.
std::string join(const std::string& base, LPCSTR sub) {
  std::string s = sub ? sub : "";
  for (auto& c : s)
    if (c == '/') c = '\\';
  while (!s.empty() && s.front() == '\\') s.erase(0, 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s.empty() ? base : base + "\\" + s;
}

// The stored spelling of a key path, or empty when no key of that path is stored.
std::string stored_key(const json& reg, const std::string& path) {
  // JSON lookup is case-sensitive, so the keys are scanned one by one with iequal.
  if (!reg.is_object()) return {};
  for (auto it = reg.begin(); it != reg.end(); ++it)
    if (iequal(it.key(), path)) return it.key();
  return {};
}

bool key_exists(const json& reg, const std::string& path) {
  if (path.find('\\') == std::string::npos) return true;  // a root
  if (!reg.is_object()) return false;
  for (auto it = reg.begin(); it != reg.end(); ++it) {
    // A key also exists when only something below it is stored: "HKLM\A\B" makes "HKLM\A" exist.
    // The test for a backslash right after the prefix keeps "HKLM\AB" from counting as a child of
    // "HKLM\A".
    const std::string& k = it.key();
    if (iequal(k, path) || (k.size() > path.size() && k[path.size()] == '\\' &&
                            iequal(k.substr(0, path.size()), path)))
      return true;
  }
  return false;
}

// Looks a value up; false when the key or value is missing.
bool find_value(const json& reg, const std::string& path, const std::string& name,
                RegistryValueConfig* out) {
  std::string k = stored_key(reg, path);
  // A key that exists only as the parent of a stored key has no entry of its own and therefore no
  // values.
  if (k.empty() || !reg[k].is_object()) return false;
  for (auto it = reg[k].begin(); it != reg[k].end(); ++it) {
    if (iequal(it.key(), name)) {
      *out = simhost::parse_registry_value(it.value(), "state.json registry." + k + "." + it.key());
      return true;
    }
  }
  return false;
}

// Returns a snapshot; a state without a registry reads as an empty one.
json registry_of(const simhost::Machine& m) {
  json s = m.state().read();
  return s.contains("registry") ? s["registry"] : json::object();
}

// REG_SZ-like data: stored as UTF-16, handed out as UTF-8 with its NUL(s).
bool is_text(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::vector<uint8_t> narrow_data(const RegistryValueConfig& v) {
  if (!is_text(v.type)) return v.data;
  std::u16string w;
  // Bytes pair up low byte first, so 0x41 0x00 becomes U+0041; an odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < v.data.size(); i += 2)
    w += static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
  std::string n = detail::narrow(w);
  return std::vector<uint8_t>(n.begin(), n.end());
}

// The inverse of narrow_data. The size counts UTF-8 bytes, and no NUL is added: "héllo" with its
// NUL is 7 bytes in, 6 UTF-16 units, 12 bytes out.
std::vector<uint8_t> wide_data(DWORD type, const BYTE* data, DWORD size) {
  std::vector<uint8_t> raw(data, data + size);
  if (!is_text(type)) return raw;
  std::u16string w = detail::widen(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint8_t> out;
  for (char16_t c : w)
    out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
  return out;
}

DWORD type_flag(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      // With no flag for the type, the mask test in RegGetValueA cannot succeed, and the caller
      // gets ERROR_UNSUPPORTED_TYPE.
      return 0;
  }
}

HKEY add_key(const std::string& path, REGSAM sam) {
  std::lock_guard<std::mutex> g(keys_mutex);
  uintptr_t v = next_key;
  next_key += 4;
  open_keys()[v] = {path, sam};
  return reinterpret_cast<HKEY>(v);
}

// Returns rc unchanged, so a caller can journal and return in one statement.
LSTATUS finish(const simhost::Machine* m, const char* call, const json& args, LSTATUS rc,
               json result = json::object()) {
  result["rc"] = rc;
  detail::record(m, call, args, result);
  return rc;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!key_of(key, &base)) return ERROR_INVALID_HANDLE;
  auto m = detail::machine();
  if (!m) return ERROR_NOT_READY;
  std::string path = join(base.path, sub_key);
  json args = {{"key", path}, {"sam", sam}};
  // The fault is consulted before the state, so an injected error wins even when the key exists.
  if (auto hit = simhost::hit_fault(*m, "RegOpenKeyExA", path))
    return finish(m.get(), "RegOpenKeyExA", args, static_cast<LSTATUS>(hit->error));
  bool exists = false;
  try {
    exists = key_exists(registry_of(*m), path);
  } catch (const std::exception&) {
    return finish(m.get(), "RegOpenKeyExA", args, ERROR_BADKEY);
  }
  if (!exists) return finish(m.get(), "RegOpenKeyExA", args, ERROR_FILE_NOT_FOUND);
  *result = add_key(path, sam);
  // A successful open leaves no journal entry, unlike the failures above that go through finish.
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR, DWORD options, REGSAM sam,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (!result || reserved != 0 || options > REG_OPTION_VOLATILE ||
      (security && security->nLength != sizeof(SECURITY_ATTRIBUTES)))
    return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!key_of(key, &base)) return ERROR_INVALID_HANDLE;
  auto m = detail::machine();
  if (!m) return ERROR_NOT_READY;
  std::string path = join(base.path, sub_key);
  json args = {{"key", path}, {"options", options}, {"sam", sam}};
  if (auto hit = simhost::hit_fault(*m, "RegCreateKeyExA", path))
    return finish(m.get(), "RegCreateKeyExA", args, static_cast<LSTATUS>(hit->error));
  bool created = false;
  try {
    m->state().update([&](json& s) {
      json& reg = s["registry"];
      if (!reg.is_object()) reg = json::object();
      // The existence test and the insertion belong to the same update. Only the full path is
      // stored: creating "HKLM\SOFTWARE\Test" makes "HKLM\SOFTWARE" exist through key_exists
      // without an entry. A bare root counts as existing, so it is opened and not created.
      created = !key_exists(reg, path);
      if (created) reg[path] = json::object();
    });
  } catch (const std::exception&) {
    return finish(m.get(), "RegCreateKeyExA", args, ERROR_CANTWRITE);
  }
  // The outputs are written only once the state update has gone through.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = add_key(path, sam);
  return finish(m.get(), "RegCreateKeyExA", args, ERROR_SUCCESS, {{"created", created}});
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) {
  OpenKey k;
  if (!key_of(key, &k)) return ERROR_INVALID_HANDLE;
  if (reserved != 0 || (size > 0 && !data)) return ERROR_INVALID_PARAMETER;
  auto m = detail::machine();
  if (!m) return ERROR_NOT_READY;
  const std::string name = value_name ? value_name : "";
  json args = {
      {"key", k.path}, {"name", name}, {"type", type}, {"data", simhost::to_hex(data, size)}};
  // Checked after args is built, so the refusal is journaled too.
  if (!(k.sam & KEY_SET_VALUE)) return finish(m.get(), "RegSetValueExA", args, ERROR_ACCESS_DENIED);
  if (auto hit = simhost::hit_fault(*m, "RegSetValueExA", k.path + "\\" + name))
    return finish(m.get(), "RegSetValueExA", args, static_cast<LSTATUS>(hit->error));
  RegistryValueConfig v{type, wide_data(type, data, size)};
  LSTATUS rc = ERROR_SUCCESS;
  try {
    m->state().update([&](json& s) {
      json& reg = s["registry"];
      if (!reg.is_object()) reg = json::object();
      // The handle may outlive its key, so existence is tested again at the time of the write.
      if (!key_exists(reg, k.path)) {
        rc = ERROR_KEY_DELETED;
        return;
      }
      std::string stored = stored_key(reg, k.path);
      // A root, or a key known only through its children, has no entry yet; it gets one under the
      // handle's spelling.
      if (stored.empty()) stored = k.path;
      json& values = reg[stored];
      if (!values.is_object()) values = json::object();
      // An earlier value whose name differs only in case is removed first; otherwise "Seven" and
      // "seven" would both be stored. The loop stops right after the erase because the iterator is
      // no longer valid.
      for (auto it = values.begin(); it != values.end(); ++it) {
        if (iequal(it.key(), name)) {
          values.erase(it.key());
          break;
        }
      }
      values[name] = simhost::registry_value_to_json(v);
    });
  } catch (const std::exception&) {
    rc = ERROR_CANTWRITE;
  }
  return finish(m.get(), "RegSetValueExA", args, rc);
}

LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD flags, LPDWORD type,
                     LPVOID data, LPDWORD data_size) {
  OpenKey base;
  if (!key_of(key, &base)) return ERROR_INVALID_HANDLE;
  // No type flag at all is not refused here: no type then matches (ERROR_UNSUPPORTED_TYPE below).
  if ((data && !data_size) || ((flags & RRF_SUBKEY_WOW6464KEY) && (flags & RRF_SUBKEY_WOW6432KEY)))
    return ERROR_INVALID_PARAMETER;
  auto m = detail::machine();
  if (!m) return ERROR_NOT_READY;
  const std::string path = join(base.path, sub_key), name = value_name ? value_name : "";
  json args = {{"key", path}, {"name", name}, {"flags", flags}};
  // Clears as many bytes as the caller's size says, so it has to run before *data_size is
  // overwritten with the size of the value.
  auto zero = [&] {
    if ((flags & RRF_ZEROONFAILURE) && data && data_size) std::memset(data, 0, *data_size);
  };
  if (auto hit = simhost::hit_fault(*m, "RegGetValueA", path + "\\" + name)) {
    zero();
    return finish(m.get(), "RegGetValueA", args, static_cast<LSTATUS>(hit->error));
  }
  RegistryValueConfig v;
  json reg;
  try {
    reg = registry_of(*m);
    if (!key_exists(reg, path)) {
      zero();
      return finish(m.get(), "RegGetValueA", args, ERROR_FILE_NOT_FOUND);
    }
    if (!find_value(reg, path, name, &v)) {
      zero();
      return finish(m.get(), "RegGetValueA", args, ERROR_FILE_NOT_FOUND);
    }
  } catch (const std::exception&) {
    zero();
    return finish(m.get(), "RegGetValueA", args, ERROR_BADKEY);
  }
  // Values are not converted: a type outside the requested mask is refused.
  if (!(type_flag(v.type) & flags)) {
    zero();
    return finish(m.get(), "RegGetValueA", args, ERROR_UNSUPPORTED_TYPE);
  }
  // Numeric types must hold exactly 4 or 8 bytes, so a caller never receives a partly filled
  // number.
  if ((v.type == REG_DWORD && v.data.size() != 4) || (v.type == REG_QWORD && v.data.size() != 8)) {
    zero();
    return finish(m.get(), "RegGetValueA", args, ERROR_DATATYPE_MISMATCH);
  }
  std::vector<uint8_t> out = narrow_data(v);
  // Text stored without a terminator still comes out terminated, and the reported size includes
  // the added NUL.
  if (is_text(v.type) && (out.empty() || out.back() != 0)) out.push_back(0);
  if (type) *type = v.type;
  LSTATUS rc = ERROR_SUCCESS;
  // A null buffer is a size query: it succeeds and only the type and size are reported.
  if (data) {
    if (*data_size < out.size()) {
      rc = ERROR_MORE_DATA;
      zero();
    } else {
      std::memcpy(data, out.data(), out.size());
    }
  }
  // Also set on ERROR_MORE_DATA, so the caller can retry with enough room: a 2-byte buffer for a
  // REG_DWORD reports 4.
  if (data_size) *data_size = static_cast<DWORD>(out.size());
  return finish(m.get(), "RegGetValueA", args, rc,
                {{"type", v.type}, {"data", simhost::to_hex(out.data(), out.size())}});
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size) {
  if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  // Works on a local copy so that the caller's size changes only on success or ERROR_MORE_DATA.
  // The read itself is journaled under RegGetValueA.
  DWORD size = data_size ? *data_size : 0;
  LSTATUS rc = RegGetValueA(key, nullptr, value_name, RRF_RT_ANY | RRF_NOEXPAND, type, data,
                            data ? &size : &size);
  if (data_size && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *data_size = size;
  return rc;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name) {
  OpenKey k;
  if (!key_of(key, &k)) return ERROR_INVALID_HANDLE;
  auto m = detail::machine();
  if (!m) return ERROR_NOT_READY;
  const std::string name = value_name ? value_name : "";
  json args = {{"key", k.path}, {"name", name}};
  if (!(k.sam & KEY_SET_VALUE))
    return finish(m.get(), "RegDeleteValueA", args, ERROR_ACCESS_DENIED);
  // Stays in place when either the key entry or the value is absent, so both cases report the same
  // error.
  LSTATUS rc = ERROR_FILE_NOT_FOUND;
  try {
    m->state().update([&](json& s) {
      json& reg = s["registry"];
      std::string stored = stored_key(reg, k.path);
      if (stored.empty() || !reg[stored].is_object()) return;
      for (auto it = reg[stored].begin(); it != reg[stored].end(); ++it) {
        if (iequal(it.key(), name)) {
          // The return below has to follow at once, as the erase invalidates the loop's iterator.
          reg[stored].erase(it.key());
          rc = ERROR_SUCCESS;
          return;
        }
      }
    });
  } catch (const std::exception&) {
    rc = ERROR_CANTWRITE;
  }
  return finish(m.get(), "RegDeleteValueA", args, rc);
}

LSTATUS RegCloseKey(HKEY key) {
  // Roots are not in the table, so closing one succeeds and changes nothing.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(keys_mutex);
  // The number of erased entries tells a live handle from an unknown or already closed one.
  return open_keys().erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace w32
