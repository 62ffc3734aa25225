// A size-rotating log file: before a write would make the file grow beyond
// max_bytes, the file is renamed to "<stem>-<UTC time>.<ext>" (time as
// 2006-01-02T15-04-05.000) and a fresh file is started; the newest
// max_backups rotated files stay, older ones are removed. The file and its
// folder are created on the first write. A file that cannot be opened or
// written drops the lines: the log never stops the tool.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zolvactl::zvlog {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  RotatingFile(std::string path, uint64_t max_bytes, size_t max_backups, Clock clock = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends bytes (one log line); false when the line was dropped.
  bool Write(const char* data, size_t size);
  void Flush();
  const std::string& path() const { return path_; }
  // The rotated files of this log, newest first.
  std::vector<std::string> Backups() const;
  // The rotated name for a time ("zolvactl-2023-11-01T08-00-00.000.log").
  std::string BackupName(std::chrono::system_clock::time_point when) const;

 private:
  bool open();
  bool rotate();
  void remove_old_backups();

  std::string path_;
  std::string dir_, stem_, ext_;
  uint64_t max_bytes_;
  size_t max_backups_;
  Clock clock_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

// The spdlog sink over a RotatingFile.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::string path, uint64_t max_bytes, size_t max_backups,
                   RotatingFile::Clock clock = nullptr)
      : file_(std::move(path), max_bytes, max_backups, std::move(clock)) {}
  RotatingFile& file() { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override { file_.Flush(); }

 private:
  RotatingFile file_;
};

}  // namespace zolvactl::zvlog
