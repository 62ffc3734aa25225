/*
 * Appends log lines to one file and moves it aside under a time-stamped name when the next line
 * would pass the size limit. Write drives everything: it opens the file at first use, calls rotate
 * when needed and keeps size_ in step with the bytes written. BackupName and Backups share one
 * name format, and pruning relies on its order. RotatingFile takes no lock itself; under spdlog
 * the sink's base class holds the mutex.
 */
#include "zolvactl/log/rotating_file.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "zolvactl/utils/regular_file.h"

namespace zolvactl::zvlog {

namespace fs = std::filesystem;

// Only splits the path and touches no file: "logs/zolvactl.log" gives "logs", "zolvactl" and
// ".log", with the dot kept. An empty clock means the system clock.
RotatingFile::RotatingFile(std::string path, uint64_t max_bytes, size_t max_backups, Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  fs::path p(path_);
  dir_ = p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingFile::~RotatingFile() {
  if (file_) std::fclose(file_);
}

// The stamp is UTC and of fixed width, 23 characters, which Backups counts on.
std::string RotatingFile::BackupName(std::chrono::system_clock::time_point when) const {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(when);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(ms);
  int millis = int((ms - seconds).count());
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string name = fmt::format("{}-{:%Y-%m-%dT%H-%M-%S}.{:03}{}", stem_, utc, millis, ext_);
  return (fs::path(dir_) / name).string();
}

bool RotatingFile::open() {
  std::error_code ec;
  if (!dir_.empty()) fs::create_directories(dir_, ec);
  // Without waiting, and only into a regular file: a pipe at the name must not hold the run.
  file_ = zvutils::OpenRegularFileForWriting(path_, false);
  if (!file_) return false;
  // Bytes already in the file count towards the limit; a failed ftell (-1) counts as 0.
  size_ = uint64_t(std::max<long>(0, std::ftell(file_)));
  return true;
}

bool RotatingFile::rotate() {
  if (file_) {
    std::fclose(file_);
    // Cleared so that, if the new file cannot be opened, the next Write tries open() again and
    // does not use a closed handle.
    file_ = nullptr;
  }
  // Two rotations in one millisecond must not overwrite each other.
  auto when = clock_();
  std::string backup = BackupName(when);
  std::error_code ec;
  // A taken name moves the stamp on by 1 ms: .123 becomes .124.
  while (fs::exists(backup, ec)) {
    when += std::chrono::milliseconds(1);
    backup = BackupName(when);
  }
  fs::rename(path_, backup, ec);
  // After the rename, so the newest backup is counted too.
  remove_old_backups();
  file_ = zvutils::OpenRegularFileForWriting(path_, true);
  size_ = 0;
  return file_ != nullptr;
}

std::vector<std::string> RotatingFile::Backups() const {
  std::vector<std::string> names;
  std::error_code ec;
  const std::regex pattern("\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}\\.\\d{3}");
  // With ec given, a missing folder yields an empty list and no exception.
  for (const auto& entry : fs::directory_iterator(dir_.empty() ? "." : dir_, ec)) {
    std::string name = entry.path().filename().string();
    const std::string head = stem_ + "-";
    // The exact length is checked first, so the cuts below stay within the name.
    if (name.size() != head.size() + 23 + ext_.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) {
      continue;
    }
    if (std::regex_match(name.substr(head.size(), 23), pattern)) {
      names.push_back(entry.path().string());
    }
  }
  // The time stamp sorts as text; newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

void RotatingFile::remove_old_backups() {
  auto backups = Backups();
  std::error_code ec;
  // The list is newest first: with a limit of 7 and 8 backups, only index 7 goes.
  for (size_t i = max_backups_; i < backups.size(); ++i) fs::remove(backups[i], ec);
}

bool RotatingFile::Write(const char* data, size_t size) {
  if (!file_ && !open()) return false;
  // An empty file is never rotated, so a line longer than max_bytes_ is still written whole. With
  // a limit of 10, 6 + 5 = 11 rotates first.
  if (size_ > 0 && size_ + size > max_bytes_ && !rotate()) return false;
  if (std::fwrite(data, 1, size, file_) != size) return false;
  size_ += size;
  return true;
}

void RotatingFile::Flush() {
  if (file_) std::fflush(file_);
}

// The result of Write is ignored: a lost line must not disturb the caller.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.Write(formatted.data(), formatted.size());
}

}  // namespace zolvactl::zvlog
