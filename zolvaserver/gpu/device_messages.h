// The device message buffer: a 64 KiB ring of 256-byte records in device memory that the
// kernels fill with printf-like messages (found through the symbols globalPrintfBuffer,
// printfBufferPtr and printfBufferLength), and its decoding into text on the host.
//
// Record: u16 magic 0xC811 at 0, u16 format offset at 2 (0: buffer overflow), u16 block and
// thread ids at 4 and 6; argument slot i at 8 + 16 i (u32 length, 4 reserved bytes, 8 value
// bytes); at the format offset 8 skipped bytes, then the zero-terminated format text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zolvaserver/gpu/runtime.h"

namespace zolva {

constexpr std::size_t kMessageBufferBytes = 65536;
constexpr std::size_t kMessageRecordBytes = 256;
constexpr std::uint16_t kMessageMagic = 0xC811;

// Decodes one record into `out`. False marks a corrupt record (an argument longer than 256
// bytes or lying past the format text); the caller stops decoding then. Every read is bounded
// by the record; only the listed conversions are formatted, anything else is copied as text.
bool format_device_message(const unsigned char* record, std::string& out);

// Decodes the records from `from` up to `to` (device addresses inside [start, end), wrapping at
// end), appending the messages to `out`; stops quietly at an unused record. Returns the
// number of records decoded.
int display_device_messages(std::uint64_t start, std::uint64_t end, std::uint64_t from,
                            std::uint64_t to, gpu::cudaStream_t stream,
                            std::vector<std::string>& out);

// The process-wide buffer of the current kernel run. The three functions below take a lock of
// their own around it (the worker's read after an assertion may meet the GPU thread's release);
// direct access is for tests while no kernel runs.
struct MessageBufferState {
  std::uint64_t start = 0;     // device address, 0 when none
  std::uint64_t read_pos = 0;  // device address of the next record to decode, 0 when none
};
MessageBufferState& message_buffer();

// Allocates and zeroes the buffer and tells the kernels where it is: true, or false when the
// memory cannot be had. Release frees it when both addresses are set.
bool setup_message_buffer();
void release_message_buffer();

// Reads and decodes what the device wrote since the last call (GPUDevice::read_assert_info).
std::vector<std::string> read_device_messages();

}  // namespace zolva
