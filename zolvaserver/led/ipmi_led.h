#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace zolva {

// The generation code of a "Dell Inc." server as its BMC reports it; 0 until the first
// successful query, then kept for the life of the process.
extern std::atomic<uint32_t> dell_server_type;

// The requests (network function, command) of the LED control: the enable command's
// 0x30 0x70 and the vendor path's generation query and drive requests. An enable command may
// make these alone: the BMC takes many others (chassis power control, a BMC reset) that are not
// the LED configuration's to send.
inline constexpr std::pair<uint8_t, uint8_t> kLedIpmiRequests[] = {
    {0x30, 0x70}, {0x06, 0x59}, {0x30, 0xD5}};

// Sends the LED enable command: commands separated by runs of '&', each a list of blank-
// separated tokens written as for ipmitool's raw command. Tokens beginning with "ipmitool"
// or "raw" are skipped; every other token is a number (hexadecimal after "0x", decimal
// otherwise, read up to the first character that is not a digit of its base) of which the
// low 8 bits count: network function, command, then data bytes. Each command is one request
// (LUN 0, responder 0x20, bus 0) on a connection of its own. A command with a token that is
// not a number (or lies beyond 32 bits), with fewer than two numbers, or whose request is not
// one of kLedIpmiRequests, is logged (enable_command_problem's text) and not sent. 0 when
// every request was answered with completion code 0, else -5 (the other commands are still
// sent).
int32_t SendIpmiRawCommand(std::string command);

// Why an enable command string cannot be sent as a whole: the first of its commands that is
// unreadable or no LED request, named; empty when every one can be (and for "" and "null",
// which send nothing).
std::string enable_command_problem(const std::string& command);

// Shows a drive state on the backplane bay of PCI function bus:device.function through the
// vendor's OEM requests: the server generation (queried while dell_server_type is 0), the
// bay/slot map of the function, then the drive state code. Failures are logged only; the
// map answer is used only with completion code 0 and a bay and slot other than 0xFF.
// Always 0.
int32_t SetDellDriveState(uint32_t bus, uint32_t device, uint32_t function, uint32_t state);

// The vendor path's drive state code of an LedPattern (0 for other values).
uint32_t dell_drive_state_of(int32_t pattern);

// The map and set sub-commands of a generation code; false for a generation not known.
bool dell_subcommands(uint32_t generation, uint8_t& map, uint8_t& set);

}  // namespace zolva
