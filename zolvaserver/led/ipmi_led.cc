/*
 * Drives disk LEDs with raw IPMI requests, in two ways. SendIpmiRawCommand() reads a text of
 * commands joined by "&" and sends those that pass the list of LED requests;
 * enable_command_problem() uses the same reader but sends nothing. SetDellDriveState() learns the
 * server generation, asks which bay belongs to a PCI address, then writes the state bits for that
 * bay. Both send through request(), which holds the shared transport's mutex for one exchange and
 * closes the connection after it.
 */
#include "zolvaserver/led/ipmi_led.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/split.h"
#include "zolvaserver/led/ipmi_transport.h"

namespace zolva {

// Generation code kept after the first successful query; 0 means not known yet. Only a code that
// dell_subcommands() accepts is stored here, so a failed query is tried again on the next call.
std::atomic<uint32_t> dell_server_type{0};

namespace {

constexpr uint8_t kBmcAddress = 0x20;

struct Answer {
  int rc = 0;
  uint8_t ccode = 0;
  std::vector<uint8_t> data;  // the bytes received
  // Both must be zero: rc covers the transport, ccode the responder's own verdict on a request
  // that did arrive.
  bool ok() const { return rc == 0 && ccode == 0; }
};

// One request on a connection of its own: send, log a failure at debug level, close.
Answer request(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, int rsize) {
  // Held until the connection is closed again, so no other holder of this mutex can use the
  // transport in the middle of an exchange.
  std::lock_guard<std::mutex> lock(ipmi_mutex());
  IpmiTransport& t = ipmi_transport();
  Answer a;
  a.data.assign(static_cast<size_t>(rsize), 0);
  int rlen = rsize;
  a.rc = t.cmdraw(cmd, netfn, 0, kBmcAddress, 0, data.data(), static_cast<int>(data.size()),
                  a.data.data(), &rlen, &a.ccode);
  // The buffer shrinks to what was received and is empty after a transport error, so callers can
  // test its size before they index it.
  a.data.resize(a.rc == 0 && rlen >= 0 && rlen <= rsize ? static_cast<size_t>(rlen) : 0);
  if (!a.ok()) spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", a.rc, a.ccode);
  if (t.is_open()) t.close();
  return a;
}

// A token as a number of its base: hexadecimal after "0x", decimal otherwise, up to the first
// character that is not a digit. False when no digit is readable or the value passes 32 bits.
bool token_number(const std::string& token, uint32_t& out) {
  // Only a lower-case "0x" selects base 16. "0x1F" gives 31, "12ab" gives 12, and "0x" alone fails
  // because no digit follows.
  const bool hex = token.rfind("0x", 0) == 0;
  size_t i = hex ? 2 : 0;
  const size_t first = i;
  uint64_t v = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Checked after each digit, so the 64-bit value can never wrap, however long the token is.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (i == first) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string hex_bdf(uint32_t bus, uint32_t device, uint32_t function) {
  return fmt::format("{:x}:{:x}.{:x}", bus, device, function);
}

}  // namespace

// Each named pattern has bit 0x0002, and all but LP_NORMAL add one more: 0x0022 for LP_FAILURE is
// 0x0002 with 0x0020. Any other value gives 0.
uint32_t dell_drive_state_of(int32_t pattern) {
  switch (pattern) {
    case zvapi::LP_NORMAL:
      return 0x0002;
    case zvapi::LP_FAILURE:
      return 0x0022;
    case zvapi::LP_REBUILD:
      return 0x0012;
    case zvapi::LP_LOCATE:
      return 0x000A;
    case zvapi::LP_HOTSPARE:
      return 0x0006;
    default:
      return 0x0000;
  }
}

// map and set are written only when the result is true. Generation 0x31, for example, gives 0x37
// and 0x34.
bool dell_subcommands(uint32_t generation, uint8_t& map, uint8_t& set) {
  switch (generation) {
    case 0x10:
    case 0x11:
      map = 0x07, set = 0x04;
      return true;
    case 0x20:
    case 0x21:
      map = 0x17, set = 0x14;
      return true;
    case 0x30:
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x50:
    case 0x51:
      map = 0x37, set = 0x34;
      return true;
    default:
      return false;
  }
}

namespace {

// One command of an enable string, read: its numbers (network function, command, data bytes)
// or why it cannot be sent.
struct EnableRequest {
  std::string text;
  std::vector<uint8_t> numbers;
  std::string problem;  // empty: readable and an LED request
};

bool led_request(uint8_t netfn, uint8_t cmd) {
  for (const auto& [n, c] : kLedIpmiRequests)
    if (n == netfn && c == cmd) return true;
  return false;
}

// Each command yields one entry, in order, even when it is bad, so callers can report it and carry
// on. "ipmitool raw 0x30 0x70 1" becomes the numbers 0x30, 0x70 and 1.
std::vector<EnableRequest> read_enable_command(const std::string& command) {
  std::vector<std::string> commands;
  split(command, "&", commands);
  std::vector<EnableRequest> out;
  for (const std::string& one : commands) {
    EnableRequest r;
    r.text = one;
    std::vector<std::string> tokens;
    split(one, " ", tokens);
    for (const std::string& token : tokens) {
      // The match is by prefix and at any position in the command.
      if (token.rfind("ipmitool", 0) == 0 || token.rfind("raw", 0) == 0) continue;
      uint32_t v = 0;
      if (!token_number(token, v)) {
        r.problem = fmt::format("Invalid IPMI raw command token \"{}\" in \"{}\"", token, one);
        break;
      }
      r.numbers.push_back(static_cast<uint8_t>(v));
    }
    if (r.problem.empty() && r.numbers.size() < 2) {
      r.problem = fmt::format("IPMI raw command \"{}\" lacks a network function or a command", one);
    }
    // Must follow the size check, because it reads the first two numbers.
    if (r.problem.empty() && !led_request(r.numbers[0], r.numbers[1])) {
      r.problem = fmt::format(
          "IPMI raw command \"{}\" refused: network function 0x{:02x} command 0x{:02x} is no LED "
          "command (0x30 0x70, 0x06 0x59, 0x30 0xd5)",
          one, r.numbers[0], r.numbers[1]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string enable_command_problem(const std::string& command) {
  // Both values count as no command configured. SendIpmiRawCommand() makes no such exception.
  if (command.empty() || command == "null") return "";
  for (const EnableRequest& r : read_enable_command(command))
    if (!r.problem.empty()) return r.problem;
  return "";
}

int32_t SendIpmiRawCommand(std::string command) {
  bool failed = false;
  // A bad or failed command does not stop the ones after it; a single failure is enough for the
  // result -5.
  for (const EnableRequest& r : read_enable_command(command)) {
    if (!r.problem.empty()) {
      spdlog::error("{}", r.problem);
      failed = true;
      continue;
    }
    // An entry without a problem has at least two numbers, so this range is valid, though it may
    // be empty.
    const std::vector<uint8_t> data(r.numbers.begin() + 2, r.numbers.end());
    if (!request(r.numbers[0], r.numbers[1], data, 256).ok()) failed = true;
  }
  return failed ? -5 : 0;
}

// Returns 0 on every path; failures show only in the log.
int32_t SetDellDriveState(uint32_t bus, uint32_t device, uint32_t function, uint32_t state) {
  if (dell_server_type.load() == 0) {
    const Answer gen = request(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, 20);
    // A refused query (completion code) carries no generation, like a failed transport.
    if (!gen.ok()) {
      spdlog::debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    uint8_t map, set;
    // An answer too short to hold byte 10 counts as code 0, which dell_subcommands() rejects.
    const uint32_t code = gen.data.size() > 10 ? gen.data[10] : 0;
    if (!dell_subcommands(code, map, set)) {
      spdlog::debug("Unable to determine Dell Server type");
      return 0;
    }
    dell_server_type.store(code);
  }
  uint8_t map_sub = 0, set_sub = 0;
  dell_subcommands(dell_server_type.load(), map_sub, set_sub);

  // PCI's packed form, with the function in the low three bits: device 3, function 1 gives 25.
  const uint8_t devfn = static_cast<uint8_t>(device * 8 + (function & 7));
  const Answer map = request(
      0x30, 0xD5, {0x01, map_sub, 0x06, 0x00, 0x00, 0x00, static_cast<uint8_t>(bus), devfn}, 20);
  // Only a completed answer names a bay: a refused request may leave stale bytes behind.
  if (!map.ok() || map.data.size() < 9 || map.data[7] == 0xFF || map.data[8] == 0xFF) {
    spdlog::error("Unable to determine bay/slot for device {}", hex_bdf(bus, device, function));
    return 0;
  }
  // Bytes 7 and 8 of the map answer go back unchanged to name the bay, and the state follows low
  // byte first: 0x0022 is sent as 0x22, 0x00.
  std::vector<uint8_t> data = {0x00,
                               set_sub,
                               0x0E,
                               0x00,
                               0x00,
                               0x00,
                               0x0E,
                               0x00,
                               map.data[7],
                               map.data[8],
                               static_cast<uint8_t>(state & 0xFF),
                               static_cast<uint8_t>((state >> 8) & 0xFF)};
  // Pads the 12 bytes above with zeros to a request of 20.
  data.resize(20, 0x00);
  if (!request(0x30, 0xD5, data, 20).ok())
    spdlog::error("Unable to issue SetDriveState for {}", hex_bdf(bus, device, function));
  return 0;
}

}  // namespace zolva
