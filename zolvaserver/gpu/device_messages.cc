#include "zolvaserver/gpu/device_messages.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {

using namespace zolva::gpu;

namespace {

constexpr std::string_view kConversions = "%cdiouxXeEfgGaAnps";
constexpr std::size_t kMaxArgBytes = 256;
constexpr std::size_t kMaxOutput = 256;

// Splits a conversion text "%<flags><width><.precision><length><conv>" into the flags, width
// and precision part and the conversion character. False when it holds anything else (a '*'
// width, a '$' position, an unknown length): such text is printed as it stands.
// A width or precision of the device's text, at most `limit` (digits only, at most 16 of them).
std::string bounded(std::string_view digits, std::uint64_t limit) {
  std::uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return std::to_string(std::min(v, limit));
}

bool parse_conversion(std::string_view conv_text, std::string& core, char& conv) {
  conv = conv_text.back();
  std::string_view mid = conv_text.substr(1, conv_text.size() - 2);
  std::size_t i = 0;
  while (i < mid.size() && std::string_view("-+ #0").find(mid[i]) != std::string_view::npos) ++i;
  const std::size_t width_at = i;
  while (i < mid.size() && mid[i] >= '0' && mid[i] <= '9') ++i;
  const std::size_t width_end = i;
  std::size_t precision_at = std::string_view::npos;
  if (i < mid.size() && mid[i] == '.') {
    precision_at = ++i;
    while (i < mid.size() && mid[i] >= '0' && mid[i] <= '9') ++i;
  }
  if (i > 16) return false;
  // The output is cut to kMaxOutput characters, but a width of two billion is still padded out
  // in full by snprintf (seconds of one thread's time). Width and precision are bounded where
  // the first kMaxOutput characters cannot change: no value of a slot is longer than 2400
  // characters at a precision of 2048, which also leaves every double's exact expansion
  // unrounded, so a width of 4096 still starts with padding wherever a wider one did.
  core = std::string(mid.substr(0, width_at));
  if (width_end > width_at) core += bounded(mid.substr(width_at, width_end - width_at), 4096);
  if (precision_at != std::string_view::npos)
    core += "." + (i > precision_at ? bounded(mid.substr(precision_at, i - precision_at), 2048)
                                    : std::string());
  // Length modifiers carry no meaning here: the slot's own length decides the value's width.
  std::string_view rest = mid.substr(i);
  for (std::string_view len : {"hh", "h", "ll", "l", "L", "z", "j", "t", ""}) {
    if (rest == len) return true;
  }
  return false;
}

std::string format_one(const std::string& core, char conv, const unsigned char* value,
                       std::uint32_t length, std::size_t text_room) {
  char buf[kMaxOutput + 1] = {};
  std::string f = "%" + core;
  std::int32_t i32 = load_le<std::int32_t>(value, 0);
  switch (conv) {
    case 'c':
    case 'd':
    case 'i':
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), i32);
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), static_cast<std::uint32_t>(i32));
      break;
    case 'p':
      std::snprintf(
          buf, sizeof buf, (f + "p").c_str(),
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(i32))));
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      double d =
          length == 4 ? static_cast<double>(load_le<float>(value, 0)) : load_le<double>(value, 0);
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), d);
      break;
    }
    case 's': {
      // The text lies in the value field and may run on up to the format field; bounded.
      std::size_t n = std::min<std::size_t>({length, text_room});
      std::string text(reinterpret_cast<const char*>(value), n);
      text = text.substr(0, text.find('\0'));
      std::snprintf(buf, sizeof buf, (f + "s").c_str(), text.c_str());
      break;
    }
    default:
      break;
  }
  return buf;
}

}  // namespace

bool format_device_message(const unsigned char* record, std::string& out) {
  const std::uint16_t fmt_off = load_le<std::uint16_t>(record, 2);
  if (fmt_off < 8 || fmt_off >= kMessageRecordBytes) return false;
  const std::size_t text_at = std::size_t{fmt_off} + 8;
  std::string_view format;
  if (text_at < kMessageRecordBytes) {
    const char* t = reinterpret_cast<const char*>(record + text_at);
    format = std::string_view(t, strnlen(t, kMessageRecordBytes - text_at));
  }
  std::size_t slot = 8;  // argument slot i at 8 + 16 i, all before the format field
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t pct = format.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, pct - pos));
    const std::size_t c = format.find_first_of(kConversions, pct + 1);
    if (c == std::string_view::npos) {
      out.append(format.substr(pct));
      break;
    }
    const std::string_view conv_text = format.substr(pct, c - pct + 1);
    const char conv = conv_text.back();
    std::string core;
    char kind = conv;
    if (conv == '%') {
      out.push_back('%');
    } else if (conv == 'n') {
      out.append(conv_text);
    } else {
      if (slot + 16 > fmt_off) return false;  // no argument slot before the format field
      const std::uint32_t length = load_le<std::uint32_t>(record, slot);
      if (length > kMaxArgBytes) return false;
      if (!parse_conversion(conv_text, core, kind)) {
        out.append(conv_text);
      } else {
        out.append(format_one(core, kind, record + slot + 8, length, fmt_off - (slot + 8)));
      }
    }
    slot += 16;
    pos = c + 1;
  }
  return true;
}

int display_device_messages(std::uint64_t start, std::uint64_t end, std::uint64_t from,
                            std::uint64_t to, cudaStream_t stream, std::vector<std::string>& out) {
  Runtime& rt = runtime();
  int n = 0;
  std::uint64_t at = from;
  for (std::size_t left = kMessageBufferBytes / kMessageRecordBytes; at != to && left > 0; --left) {
    unsigned char rec[kMessageRecordBytes];
    if (rt.cudaMemcpyAsync(rec, gpu::as_pointer(at), sizeof rec, cudaMemcpyDeviceToHost, stream) !=
            cudaSuccess ||
        rt.cudaStreamSynchronize(stream) != cudaSuccess) {
      break;
    }
    const std::uint16_t fmt_off = load_le<std::uint16_t>(rec, 2);
    if (load_le<std::uint16_t>(rec, 0) != kMessageMagic || fmt_off >= kMessageRecordBytes) break;
    std::string msg;
    if (fmt_off == 0) {
      msg = "Printf buffer overflow\n";
    } else if (!format_device_message(rec, msg)) {
      out.push_back("Corrupt printf buffer data - aborting");
      break;
    }
    out.push_back(std::move(msg));
    ++n;
    at += kMessageRecordBytes;
    if (at >= end) {
      if (to == end) break;
      at = start;
    }
  }
  return n;
}

MessageBufferState& message_buffer() {
  static MessageBufferState s;
  return s;
}

namespace {

// Guards message_buffer() in the three functions below: the diagnostic report's read (worker
// thread) must not run while the GPU thread frees or replaces the buffer.
std::mutex& message_buffer_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool setup_message_buffer() {
  std::lock_guard<std::mutex> lock(message_buffer_mutex());
  Runtime& rt = runtime();
  void* p = nullptr;
  if (rt.cudaMalloc(&p, kMessageBufferBytes) != cudaSuccess) return false;
  rt.cudaMemset(p, 0, kMessageBufferBytes);
  MessageBufferState& s = message_buffer();
  s.start = s.read_pos = reinterpret_cast<std::uint64_t>(p);
  const std::uint64_t start = s.start;
  const std::uint32_t len = kMessageBufferBytes;
  rt.cudaMemcpyToSymbol("globalPrintfBuffer", &start, 8);
  rt.cudaMemcpyToSymbol("printfBufferPtr", &start, 8);
  rt.cudaMemcpyToSymbol("printfBufferLength", &len, 4);
  return true;
}

void release_message_buffer() {
  std::lock_guard<std::mutex> lock(message_buffer_mutex());
  MessageBufferState& s = message_buffer();
  if (s.start != 0 && s.read_pos != 0) {
    runtime().cudaFree(gpu::as_pointer(s.start));
    s.start = s.read_pos = 0;
  }
}

std::vector<std::string> read_device_messages() {
  Runtime& rt = runtime();
  std::vector<std::string> out;
  cudaStream_t st = nullptr;
  if (cudaError_t e = rt.cudaStreamCreate(&st); e != cudaSuccess) {
    spdlog::error("Failed to get assert info, {}", static_cast<int>(e));
    return out;
  }
  std::lock_guard<std::mutex> lock(message_buffer_mutex());
  MessageBufferState& s = message_buffer();
  if (s.start == 0 || s.read_pos == 0) {
    spdlog::error("Failed to get assert info, {}", 52);
    rt.cudaStreamDestroy(st);
    return out;
  }
  std::uint16_t magic = 0;
  rt.cudaMemcpyAsync(&magic, gpu::as_pointer(s.start), 2, cudaMemcpyDeviceToHost, st);
  rt.cudaStreamSynchronize(st);
  if (magic != kMessageMagic) {
    rt.cudaStreamDestroy(st);
    return out;
  }
  std::uint64_t write_pos = 0;
  rt.cudaMemcpyFromSymbolAsync(&write_pos, "printfBufferPtr", 8, 0, cudaMemcpyDeviceToHost, st);
  rt.cudaStreamSynchronize(st);
  auto reduce = [&](std::uint64_t p) { return s.start + (p - s.start) % kMessageBufferBytes; };
  const std::uint64_t end = s.start + kMessageBufferBytes;
  const std::uint64_t rd = reduce(s.read_pos), wr = reduce(write_pos);
  if (write_pos - s.read_pos >= kMessageBufferBytes) {
    // The writer has gone round: the oldest surviving records run from the write position to
    // the end, the newer ones from the start.
    display_device_messages(s.start, end, wr, end, st, out);
    display_device_messages(s.start, end, s.start, wr, st, out);
  } else {
    // Only what was written since the last call (wrapping at the end when it must).
    display_device_messages(s.start, end, rd, wr, st, out);
  }
  s.read_pos = write_pos;
  rt.cudaStreamDestroy(st);
  return out;
}

void GPUDevice::read_assert_info() {
  for (const std::string& m : read_device_messages()) spdlog::error("{}", m);
}

int GPUDevice::copy_diag_pools(unsigned char* image) {
  Runtime& rt = runtime();
  cudaStream_t st = nullptr;
  if (cudaError_t e = rt.cudaStreamCreate(&st); e != cudaSuccess) {
    spdlog::error("Failed to create diag stream, {}", static_cast<int>(e));
    return -1;
  }
  struct Part {
    const char* symbol;
    std::size_t offset, bytes;
    const char* fail;
  };
  static const Part parts[] = {
      {"raid_pool_used", 0, 4, "Failed to copy RCMD pool used, {}"},
      {"raid_cmd_pool", 8, 4210688, "Failed to copy RCMD pool, {}"},
      {"pjob_pool", 4210696, 136314904, "Failed to copy Parity Job pool, {}"},
  };
  for (const Part& p : parts) {
    if (cudaError_t e = rt.cudaMemcpyFromSymbolAsync(image + p.offset, p.symbol, p.bytes, 0,
                                                     cudaMemcpyDeviceToHost, st);
        e != cudaSuccess) {
      spdlog::error(fmt::runtime(p.fail), static_cast<int>(e));
      rt.cudaStreamSynchronize(st);
      rt.cudaStreamDestroy(st);
      return -1;
    }
  }
  rt.cudaStreamSynchronize(st);
  rt.cudaStreamDestroy(st);
  return 0;
}

}  // namespace zolva
