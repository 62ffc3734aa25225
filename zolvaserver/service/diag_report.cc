/*
 * Turns the GPU's diagnostic pools into one report file after a kernel assertion. The pool image
 * is compressed first and scrambled second, because scrambled bytes would no longer compress. A
 * reader undoes this in reverse, taking the seed from the file's first eight bytes. Two fields of
 * the shared IPC page, the assertion word and the handled byte, decide whether a report is
 * attempted at all.
 */
#include "zolvaserver/service/diag_report.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Also keeps the length within zlib's 32-bit avail_in, so the cast in gzip_compress cannot
// truncate it.
constexpr size_t kMaxCompressInput = 2000000000;

uint64_t xorshift64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

std::string diag_report_name(int64_t creation_time) {
  const std::time_t t = static_cast<std::time_t>(creation_time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return "diagReport-" + std::string(text, n);
}

std::string gzip_compress(const void* data, size_t length, int level) {
  if (length > kMaxCompressInput)
    throw std::runtime_error("size may use more memory than intended when decompressing");
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = static_cast<uInt>(length);
  std::string out;
  // Growing the string can throw, and zlib's own state must be released before the exception
  // leaves.
  try {
    do {
      const size_t used = out.size();
      // Resizing may move the buffer, so next_out is recomputed from the offset each round. For
      // 5000 input bytes the output space is 3524, then 7048 if the first round fills it.
      out.resize(used + length / 2 + 1024);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&zs, Z_FINISH);
    } while (zs.avail_out == 0);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void scramble_buffer(void* buffer, size_t length, uint64_t seed) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint64_t x = seed;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    x = xorshift64(x);
    uint64_t word = 0;
    // Assembling the word byte by byte gives the same result on any host byte order and needs no
    // alignment.
    for (int b = 0; b < 8; ++b) word |= static_cast<uint64_t>(bytes[i + b]) << (8 * b);
    word ^= x;
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  // With 11 bytes, i is 8 here and the last three bytes take bits 56-63, 48-55 and 40-47 of a
  // fresh state.
  if (i < length) {
    x = xorshift64(x);
    for (size_t j = 0; i + j < length; ++j)
      bytes[i + j] ^= static_cast<unsigned char>(x >> (8 * (7 - j)));
  }
}

// Worker thread, no lock: the kernels have stopped once the assertion word is set, so the
// pools hold still while they are copied. Any failure (allocation, zlib) is logged and the
// report counted as attempted, so it is never retried for this assertion.
void ZolvaService::generate_diag_report(GPUDevice* gpu) {
  if (!ipc_page.valid()) return;
  if (ipc_page.load<uint32_t>(ipc::kAssert) == 0 ||
      ipc_page.load<uint8_t>(ipc::kAssertHandled) != 0)
    return;
  // Read once: the file name, the clear header and the scramble seed must all carry the same time.
  const int64_t created = static_cast<int64_t>(std::time(nullptr));
  try {
    // One image buffer: the compressor reads it in place (the report is the same as from a
    // working copy, at half the memory).
    std::unique_ptr<unsigned char[]> image(new unsigned char[kDiagPoolImageBytes]());
    spdlog::error("GPU assertion occured");
    if (gpu) gpu->read_assert_info();
    spdlog::info("Generating diagnostic report...");
    if (!gpu || gpu->copy_diag_pools(image.get()) < 0) {
      spdlog::error("Failed to get diag report");
    } else {
      std::string packed = gzip_compress(image.get(), kDiagPoolImageBytes, -1);
      // Frees the raw image before the report content is built, which lowers peak memory.
      image.reset();
      scramble_buffer(packed.data(), packed.size(), static_cast<uint64_t>(created));
      std::string content(8, '\0');
      for (int b = 0; b < 8; ++b)
        content[b] = static_cast<char>(static_cast<uint64_t>(created) >> (8 * b));
      content += packed;
      const std::string path = get_log_dir() + diag_report_name(created);
      if (write_file(path, content) != 0)
        spdlog::error("Failed to write diag report {}", path);
      else
        spdlog::info("Diagnostic report created: {}", path);
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to get diag report: {}", e.what());
  }
  ipc_page.store<uint8_t>(ipc::kAssertHandled, 1);
}

}  // namespace zolva
