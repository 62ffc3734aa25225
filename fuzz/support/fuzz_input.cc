#include "fuzz/support/fuzz_input.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace zolva::fuzz {

bool FuzzInput::next_chunk(std::span<const uint8_t>& chunk) {
  if (at_ + 2 > size_) {
    at_ = size_;
    return false;
  }
  size_t n = data_[at_] | static_cast<size_t>(data_[at_ + 1]) << 8;
  at_ += 2;
  n = std::min(n, size_ - at_);
  chunk = {data_ + at_, n};
  at_ += n;
  return true;
}

uint8_t FuzzInput::byte() {
  return at_ < size_ ? data_[at_++] : 0;
}

std::span<const uint8_t> FuzzInput::rest() {
  std::span<const uint8_t> r{data_ + at_, size_ - at_};
  at_ = size_;
  return r;
}

namespace {
FuzzInput* g_replies = nullptr;

void remove_temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(temp_dir(), ec);
}
}  // namespace

void set_replies(FuzzInput* input) {
  g_replies = input;
}

FuzzInput* replies() {
  return g_replies;
}

// Memory-backed where the machine has it: a file is written at every input.
const std::string& temp_dir() {
  // Never destroyed: the removal at exit still needs the name.
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : "/tmp";
    if (!(base && *base) && std::filesystem::is_directory("/dev/shm")) root = "/dev/shm";
    auto* tmpl = new std::string(root + "/zolva-fuzz-XXXXXX");
    if (!mkdtemp(tmpl->data())) std::abort();
    std::atexit(remove_temp_dir);
    return tmpl;
  }();
  return *dir;
}

std::string write_temp_file(const std::string& name, const uint8_t* data, size_t size) {
  static std::set<std::string> made;  // folders already there
  const std::string path = temp_dir() + "/" + name;
  const std::string folder = std::filesystem::path(path).parent_path();
  if (made.insert(folder).second) std::filesystem::create_directories(folder);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

void quiet_logs() {
  spdlog::set_level(spdlog::level::off);
}

}  // namespace zolva::fuzz

namespace zolva {

// The decoders' files are the harness's own temporary files. The platform's check asks the
// file system the same way and answers a negated Windows error; here anything but a regular
// file within the limit is refused with -1.
int check_regular_native_file(const std::string& native_path, uint64_t limit) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(native_path, ec) || ec) return -1;
  const uintmax_t size = std::filesystem::file_size(native_path, ec);
  return ec || size > limit ? -1 : 0;
}

}  // namespace zolva
