/*
 * Turns the host.json document into a checked HostConfig. parse_host_config hands each section to
 * its own parser, which fills its part of the struct in place, so a section left out keeps the
 * initial values. Refusals are thrown as HostConfigError, with the dotted path of the member at
 * fault. Shared converters for numbers, HRESULTs, PCI addresses and registry data turn the several
 * spellings a document may use into one stored form; registry_value_to_json goes the other way.
 */
#include "simhost/machine/host_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "simhost/machine/faults.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/utf16.h"

namespace simhost {

namespace detail {

// Throws and so does not return; callers rely on that and use the checked value on the next line
// without an else.
void fail(const std::string& member, const std::string& why) {
  throw HostConfigError(fmt::format("host.json: member '{}': {}", member, why));
}

std::string text(const nlohmann::json& v, const std::string& member) {
  if (!v.is_string()) fail(member, "must be a text");
  return v.get<std::string>();
}

}  // namespace detail

namespace {

using detail::fail;
using detail::text;

using nlohmann::json;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Refuses members outside allowed, so a misspelt name is reported with its path instead of leaving
// a default in force.
void check_object(const json& v, const std::string& member, std::set<std::string> allowed) {
  if (!v.is_object()) fail(member, "must be an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!allowed.count(it.key())) fail(member + "." + it.key(), "unknown member");
  }
}

// A Windows absolute path "X:\..." on a known drive.
std::string windows_path(const json& v, const std::string& member) {
  std::string s = text(v, member);
  // The length test comes first because three characters are then indexed. C:\Windows and c:/x
  // pass, C: and C:x do not; the text is returned as written.
  if (s.size() < 3 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':' ||
      (s[2] != '\\' && s[2] != '/'))
    fail(member, "must be an absolute Windows path such as \"C:\\\\Windows\"");
  return s;
}

// Members left out keep their present values. The drive check at the end looks at all three paths,
// given or not, since the drives may have been replaced under them.
void parse_windows(const json& v, WindowsConfig& w) {
  check_object(v, "windows", {"program_files", "windows_dir", "current_dir", "drives"});
  if (v.contains("program_files"))
    w.program_files = windows_path(v["program_files"], "windows.program_files");
  if (v.contains("windows_dir"))
    w.windows_dir = windows_path(v["windows_dir"], "windows.windows_dir");
  if (v.contains("current_dir"))
    w.current_dir = windows_path(v["current_dir"], "windows.current_dir");
  if (v.contains("drives")) {
    const json& d = v["drives"];
    if (!d.is_object() || d.empty()) fail("windows.drives", "must be an object of drive letters");
    // A given list replaces the whole table instead of adding to it: with only D listed, a path on
    // C fails the check below.
    w.drives.clear();
    for (auto it = d.begin(); it != d.end(); ++it) {
      const std::string m = "windows.drives." + it.key();
      if (it.key().size() != 1 || !std::isalpha(static_cast<unsigned char>(it.key()[0])))
        fail(m, "the key must be one drive letter");
      std::string folder = text(it.value(), m);
      if (folder.empty() || folder.find('/') != std::string::npos || folder == "." ||
          folder == "..")
        fail(m, "must name one folder under fs/");
      w.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(it.key()[0])))] = folder;
    }
  }
  for (const std::string* p : {&w.program_files, &w.windows_dir, &w.current_dir}) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>((*p)[0])));
    if (!w.drives.count(letter))
      fail("windows", fmt::format("drive {}: of {} is not in windows.drives", letter, *p));
  }
}

void parse_cpu(const json& v, CpuConfig& c) {
  check_object(v, "cpu", {"brand", "logical_count"});
  if (v.contains("brand")) {
    c.brand = text(v["brand"], "cpu.brand");
    if (c.brand.size() > 47)
      fail("cpu.brand", "must be at most 47 characters (48 bytes with its NUL)");
  }
  if (v.contains("logical_count")) {
    c.logical_count =
        static_cast<uint32_t>(parse_number(v["logical_count"], "cpu.logical_count", 4096));
    if (c.logical_count == 0) fail("cpu.logical_count", "must be at least 1");
  }
}

// Copies WMI objects as flat sets of scalars: a nested object or list as a property is refused.
// The steps member maps a step name to an HRESULT.
void parse_wmi(const json& v, WmiConfig& w) {
  check_object(v, "wmi", {"namespaces", "steps"});
  if (v.contains("namespaces")) {
    const json& ns = v["namespaces"];
    if (!ns.is_object()) fail("wmi.namespaces", "must be an object of namespaces");
    for (auto n = ns.begin(); n != ns.end(); ++n) {
      const std::string m = "wmi.namespaces." + n.key();
      if (!n.value().is_object()) fail(m, "must be an object of classes");
      auto& classes = w.namespaces[n.key()];
      for (auto c = n.value().begin(); c != n.value().end(); ++c) {
        const std::string cm = m + "." + c.key();
        if (!c.value().is_array()) fail(cm, "must be a list of objects");
        for (size_t i = 0; i < c.value().size(); ++i) {
          const json& o = c.value()[i];
          if (!o.is_object()) fail(fmt::format("{}[{}]", cm, i), "must be an object of properties");
          for (auto p = o.begin(); p != o.end(); ++p) {
            if (p.value().is_object() || p.value().is_array())
              fail(fmt::format("{}[{}].{}", cm, i, p.key()),
                   "must be a text, number, boolean or null");
          }
          classes[c.key()].push_back(o);
        }
        // operator[] alone adds the class, so one given as [] is still present with no objects.
        if (c.value().empty()) classes[c.key()];
      }
    }
  }
  if (v.contains("steps")) {
    static const std::set<std::string> kSteps = {"CoInitializeEx",
                                                 "CoInitializeSecurity",
                                                 "CoCreateInstance",
                                                 "ConnectServer",
                                                 "CoSetProxyBlanket",
                                                 "ExecQuery",
                                                 "Next",
                                                 "Get",
                                                 "GetObject",
                                                 "GetMethod",
                                                 "SpawnInstance",
                                                 "Put",
                                                 "ExecMethod"};
    const json& s = v["steps"];
    if (!s.is_object()) fail("wmi.steps", "must be an object of step names");
    for (auto it = s.begin(); it != s.end(); ++it) {
      if (!kSteps.count(it.key())) fail("wmi.steps." + it.key(), "unknown WMI step");
      w.steps[it.key()] = parse_hresult(it.value(), "wmi.steps." + it.key());
    }
  }
}

// Keys are merged under their canonical form: HKLM\X and HKEY_LOCAL_MACHINE/X fill one entry, and
// a value name given in both keeps the one read last.
void parse_registry(const json& v, RegistryConfig& r) {
  if (!v.is_object()) fail("registry", "must be an object of keys");
  for (auto k = v.begin(); k != v.end(); ++k) {
    const std::string m = "registry." + k.key();
    std::string key = canonical_registry_key(k.key());
    if (key.empty())
      fail(m,
           "the key must begin with HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU) or "
           "HKEY_CLASSES_ROOT (HKCR)");
    if (!k.value().is_object()) fail(m, "must be an object of values");
    auto& values = r[key];
    for (auto val = k.value().begin(); val != k.value().end(); ++val)
      values[val.key()] = parse_registry_value(val.value(), m + "." + val.key());
  }
}

// Builds each device's bytes in layers over zeros: hex first, then vendor_id, device_id and class,
// then single bytes. A later layer overwrites an earlier one, so a dump can be given with a few
// fields changed; reordering these steps would change what a document means.
void parse_pci(const json& v, std::vector<PciDeviceConfig>& out) {
  if (!v.is_array()) fail("pci", "must be a list of devices");
  std::set<std::string> seen;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string m = fmt::format("pci[{}]", i);
    const json& d = v[i];
    check_object(d, m, {"address", "size", "hex", "bytes", "vendor_id", "device_id", "class"});
    PciDeviceConfig dev;
    if (!d.contains("address") || !parse_pci_address(text(d["address"], m + ".address"), &dev))
      fail(m + ".address", "must be a PCI address \"DDDD:BB:DD.F\"");
    // Compares the formatted address, so 3a:2.0 and 0000:3a:02.0 count as the same device.
    if (!seen.insert(dev.address()).second) fail(m + ".address", "names a device twice");
    size_t size = d.contains("size") ? parse_number(d["size"], m + ".size", 4096) : 256;
    if (size != 256 && size != 4096) fail(m + ".size", "must be 256 or 4096");
    dev.config.assign(size, 0);
    if (d.contains("hex")) {
      std::vector<uint8_t> bytes;
      try {
        bytes = from_hex(text(d["hex"], m + ".hex"));
      } catch (const std::invalid_argument& e) {
        fail(m + ".hex", e.what());
      }
      // A shorter dump is allowed and leaves the rest zero; a longer one would run past config in
      // the copy.
      if (bytes.size() > size) fail(m + ".hex", "is longer than the configuration space");
      std::copy(bytes.begin(), bytes.end(), dev.config.begin());
    }
    // Stores value least significant byte first: class 0x060400 puts 00, 04 and 06 at offsets 9,
    // 10 and 11.
    auto put = [&](size_t off, uint64_t value, int width) {
      for (int b = 0; b < width; ++b) dev.config[off + b] = static_cast<uint8_t>(value >> (8 * b));
    };
    if (d.contains("vendor_id")) put(0, parse_number(d["vendor_id"], m + ".vendor_id", 0xFFFF), 2);
    if (d.contains("device_id")) put(2, parse_number(d["device_id"], m + ".device_id", 0xFFFF), 2);
    if (d.contains("class")) put(9, parse_number(d["class"], m + ".class", 0xFFFFFF), 3);
    if (d.contains("bytes")) {
      const json& b = d["bytes"];
      if (!b.is_object()) fail(m + ".bytes", "must be an object of offset: byte");
      for (auto it = b.begin(); it != b.end(); ++it) {
        const std::string bm = m + ".bytes." + it.key();
        // JSON keys are texts, so the key is wrapped as a value to let parse_number read it: 0x1A
        // and 26 name the same byte. The limit of size - 1 keeps the write inside config.
        uint64_t off = parse_number(json(it.key()), bm, size - 1);
        put(off, parse_number(it.value(), bm, 0xFF), 1);
      }
    }
    out.push_back(std::move(dev));
  }
}

void parse_commands(const json& v, std::vector<CommandConfig>& out) {
  if (!v.is_array()) fail("commands", "must be a list of scripted commands");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string m = fmt::format("commands[{}]", i);
    const json& c = v[i];
    check_object(c, m, {"match", "stdout", "stdout_hex", "exit_code", "delay_ms"});
    CommandConfig cmd;
    if (!c.contains("match")) fail(m + ".match", "is missing");
    cmd.match = text(c["match"], m + ".match");
    if (cmd.match.empty()) fail(m + ".match", "must not be empty");
    if (c.contains("stdout") && c.contains("stdout_hex"))
      fail(m, "give stdout or stdout_hex, not both");
    if (c.contains("stdout")) cmd.output = text(c["stdout"], m + ".stdout");
    if (c.contains("stdout_hex")) {
      // The conversion error does not name the member, so it is caught and thrown again through
      // fail with the path.
      try {
        auto bytes = from_hex(text(c["stdout_hex"], m + ".stdout_hex"));
        cmd.output.assign(bytes.begin(), bytes.end());
      } catch (const std::invalid_argument& e) {
        fail(m + ".stdout_hex", e.what());
      }
    }
    if (c.contains("exit_code"))
      cmd.exit_code =
          static_cast<uint32_t>(parse_number(c["exit_code"], m + ".exit_code", 0xFFFFFFFF));
    if (c.contains("delay_ms"))
      cmd.delay_ms = static_cast<uint32_t>(parse_number(c["delay_ms"], m + ".delay_ms", 600000));
    out.push_back(std::move(cmd));
  }
}

}  // namespace

std::string PciDeviceConfig::address() const {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", domain, bus, device, function);
}

// Accepts DDDD:BB:DD.F and the short BB:DD.F, all in hex, with domain 0 for the short form. out is
// written only on success, and only its address fields.
bool parse_pci_address(const std::string& text, PciDeviceConfig* out) {
  unsigned dom = 0, bus = 0, dev = 0, fn = 0;
  char tail = 0;
  // %c catches a character after the function number: it raises the count to 5, and the text is
  // then refused. For 3a:02.1 the scan stops at the dot with 2, having put the bus into dom, which
  // is why dom is reset before the second try.
  int n = std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &dom, &bus, &dev, &fn, &tail);
  if (n != 4) {
    dom = 0;
    n = std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &dev, &fn, &tail);
    if (n != 3) return false;
  }
  if (dom > 0x1FFFF || bus > 0xFF || dev > 0x1F || fn > 7) return false;
  out->domain = dom, out->bus = bus, out->device = dev, out->function = fn;
  return true;
}

// Reads a number given as a JSON integer or as decimal or 0x text, up to max. A JSON fraction such
// as 1.5 is refused. The text form lets a document write hex, which JSON numbers cannot.
uint64_t parse_number(const json& v, const std::string& member, uint64_t max) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) fail(member, "must not be negative");
    n = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = s.c_str() + (hex ? 2 : 0);
    // strtoull would skip blanks and take a sign, so the characters are checked before it runs.
    if (!*digits || !std::all_of(digits, s.c_str() + s.size(), [&](char c) {
          return hex ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c));
        }))
      fail(member, "must be a number (decimal, or hex with 0x)");
    // strtoull sets errno on overflow and does not clear it on success, so an older value must go
    // first. Base 10 is given outright, so 010 is ten and not octal.
    errno = 0;
    n = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) fail(member, "is too large");
  } else {
    fail(member, "must be a number");
  }
  if (n > max) fail(member, fmt::format("must be at most {}", max));
  return n;
}

// An HRESULT with its top bit set may be written as signed or unsigned: -2147217392, 2147749904
// and "0x80041010" give the same 32 bits. Negative numbers are handled here because parse_number
// refuses them.
int32_t parse_hresult(const json& v, const std::string& member) {
  if (v.is_number_integer() && v.get<int64_t>() < 0) {
    int64_t n = v.get<int64_t>();
    if (n < INT32_MIN) fail(member, "is not a 32-bit HRESULT");
    return static_cast<int32_t>(n);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(parse_number(v, member, 0xFFFFFFFF)));
}

// Gives a key one spelling: / becomes \, the root is shortened and trailing separators go, so
// hkey_local_machine/Software/X/ becomes HKLM\Software\X. The part after the root keeps its case.
// An unknown root gives an empty text, which parse_registry takes as a refusal.
std::string canonical_registry_key(const std::string& key) {
  std::string k = key;
  std::replace(k.begin(), k.end(), '/', '\\');
  size_t cut = k.find('\\');
  std::string root = upper(k.substr(0, cut));
  std::string rest = cut == std::string::npos ? "" : k.substr(cut);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") return "HKLM" + rest;
  if (root == "HKEY_CURRENT_USER" || root == "HKCU") return "HKCU" + rest;
  if (root == "HKEY_CLASSES_ROOT" || root == "HKCR") return "HKCR" + rest;
  return {};
}

namespace {
const std::map<std::string, uint32_t> kRegTypes = {{"REG_SZ", 1},       {"REG_EXPAND_SZ", 2},
                                                   {"REG_BINARY", 3},   {"REG_DWORD", 4},
                                                   {"REG_MULTI_SZ", 7}, {"REG_QWORD", 11}};

// REG_SZ data as Windows keeps it: UTF-16LE with its terminating NUL.
std::vector<uint8_t> utf16z(const std::string& s, const std::string& member) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    // The lead byte gives the length: 0xE2 >> 4 is 14, so 3 bytes. 0 marks a byte that cannot
    // lead, such as 0x80. The length is tested against the end of s before the other bytes are
    // read.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) fail(member, "is not valid UTF-8");
    cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  put(0);
  return out;
}

std::string from_utf16z(const std::vector<uint8_t>& d) {
  std::u16string units;
  // Stops at the first NUL or at the end, whichever comes first, so data without its NUL is read
  // too; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
    if (u == 0) break;
    units += u;
  }
  return utf16_to_utf8(units);
}
}  // namespace

// A bare number is a REG_DWORD and a bare text a REG_SZ; the other types need the object with type
// and data. Numbers are stored as little-endian bytes, so 258 becomes 02 01 00 00.
RegistryValueConfig parse_registry_value(const json& v, const std::string& member) {
  RegistryValueConfig r;
  auto le = [&](uint64_t n, int width) {
    r.data.clear();
    for (int b = 0; b < width; ++b) r.data.push_back(static_cast<uint8_t>(n >> (8 * b)));
  };
  if (v.is_number()) {
    r.type = 4;
    le(parse_number(v, member, 0xFFFFFFFF), 4);
    return r;
  }
  if (v.is_string()) {
    r.type = 1;
    r.data = utf16z(v.get<std::string>(), member);
    return r;
  }
  if (!v.is_object() || !v.contains("type") || !v.contains("data"))
    fail(member, "must be a number, a text or {\"type\": \"REG_...\", \"data\": ...}");
  check_object(v, member, {"type", "data"});
  auto t = kRegTypes.find(text(v["type"], member + ".type"));
  if (t == kRegTypes.end())
    fail(member + ".type",
         "must be REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ or REG_QWORD");
  r.type = t->second;
  const json& d = v["data"];
  const std::string dm = member + ".data";
  // The case numbers are those of kRegTypes; a type added there needs a case here, or its data
  // stays empty.
  switch (r.type) {
    case 1:
    case 2:
      r.data = utf16z(text(d, dm), dm);
      break;
    case 3:
      try {
        r.data = from_hex(text(d, dm));
      } catch (const std::invalid_argument& e) {
        fail(dm, e.what());
      }
      break;
    case 4:
      le(parse_number(d, dm, 0xFFFFFFFF), 4);
      break;
    case 11:
      le(parse_number(d, dm, UINT64_MAX), 8);
      break;
    case 7: {
      if (!d.is_array()) fail(dm, "must be a list of texts");
      // ["a", "b"] becomes 61 00 00 00 62 00 00 00 00 00: each text brings its own NUL and the
      // list ends with one more. An empty list is just that last NUL.
      for (size_t i = 0; i < d.size(); ++i) {
        auto part = utf16z(text(d[i], fmt::format("{}[{}]", dm, i)), dm);
        r.data.insert(r.data.end(), part.begin(), part.end());
      }
      r.data.push_back(0);
      r.data.push_back(0);
      break;
    }
  }
  return r;
}

// Gives a form that parse_registry_value reads: a REG_DWORD as a bare number, a REG_SZ as a bare
// text, the others with type and data.
json registry_value_to_json(const RegistryValueConfig& v) {
  uint64_t n = 0;
  switch (v.type) {
    case 4:
    case 11:
      // At most 8 bytes are read, which keeps the shift below 64; shorter data leaves the high
      // bytes zero.
      for (size_t i = 0; i < v.data.size() && i < 8; ++i)
        n |= static_cast<uint64_t>(v.data[i]) << (8 * i);
      return v.type == 4 ? json(n) : json{{"type", "REG_QWORD"}, {"data", n}};
    case 1:
      return from_utf16z(v.data);
    case 2:
      return {{"type", "REG_EXPAND_SZ"}, {"data", from_utf16z(v.data)}};
    case 7: {
      json list = json::array();
      std::vector<uint8_t> part;
      for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        if (v.data[i] == 0 && v.data[i + 1] == 0) {
          // A NUL with nothing gathered before it is taken as the one that closes the list.
          if (part.empty()) break;
          part.push_back(0), part.push_back(0);
          list.push_back(from_utf16z(part));
          part.clear();
        } else {
          part.push_back(v.data[i]), part.push_back(v.data[i + 1]);
        }
      }
      return {{"type", "REG_MULTI_SZ"}, {"data", list}};
    }
    default:
      for (const auto& [name, type] : kRegTypes)
        if (type == v.type) return {{"type", name}, {"data", to_hex(v.data.data(), v.data.size())}};
      return {{"type", "REG_BINARY"}, {"data", to_hex(v.data.data(), v.data.size())}};
  }
}

// The top level is not checked for unknown names, unlike most sections: they pass and are kept in
// raw. The first error ends the parse, so no half-filled HostConfig is returned.
HostConfig parse_host_config(const json& doc) {
  if (!doc.is_object()) throw HostConfigError("host.json: the document must be a JSON object");
  HostConfig h;
  h.raw = doc;
  if (doc.contains("windows")) parse_windows(doc["windows"], h.windows);
  if (doc.contains("cpu")) parse_cpu(doc["cpu"], h.cpu);
  if (doc.contains("wmi")) parse_wmi(doc["wmi"], h.wmi);
  if (doc.contains("registry")) parse_registry(doc["registry"], h.registry);
  if (doc.contains("pci")) parse_pci(doc["pci"], h.pci);
  if (doc.contains("commands")) parse_commands(doc["commands"], h.commands);
  if (doc.contains("faults")) {
    const json& f = doc["faults"];
    if (!f.is_array()) fail("faults", "must be a list of faults");
    // Run only for its checks; the result is dropped and the list is kept as JSON.
    for (size_t i = 0; i < f.size(); ++i) Fault::from_json(f[i], fmt::format("faults[{}]", i));
    h.faults = f;
  }
  return h;
}

}  // namespace simhost
