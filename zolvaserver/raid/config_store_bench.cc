// Benchmarks of the configuration store with 32 drives in 4 groups of 8 (block-device drives
// over the simulated machine's disks, each a sparse image file):
//
// - BM_SaveWith32Drives: save_zolva_config, i.e. the file (temporary file, flush, rename) and
//   32 drive copies (header, configuration, flush), one job per drive.
// - BM_PlainWriteAndFlush32: what a plain program does for the same bytes with the same
//   parallelism: the file the same way (temporary file, fsync, rename, folder fsync), then one
//   thread per image file writing the header and the configuration at the same offsets
//   (pwrite) and fsync-ing it. The save's target is at most 1.3 times this.
// - BM_LoadAndCheck32Drives: the start of the service's configuration work: load of
//   conf\zolva.conf (read, parse, invariants) and the check of each drive's copy (one job per
//   drive, as the start-up runs them). Target: under 200 ms.
//
// Run from a build without sanitizers: bin/zolva_config_store_bench (TMPDIR chooses where the
// simulated machine lives; use a real disk, not tmpfs, for flushes to cost what they cost).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "w32/files.h"
#include "zolvaserver/base/task_group.h"
#include "zolvaserver/ondisk/meta_header.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {
namespace {

constexpr unsigned kDrives = 32;
constexpr unsigned kGroups = 4;
constexpr unsigned kVdsPerGroup = 2;

// The machine, its 32 drives and a configuration naming them all (one per process).
struct Fixture {
  Fixture() {
    spdlog::set_level(spdlog::level::warn);
    testing::RaidMachineOptions o;
    o.nvme_count = 0;
    o.scsi_count = kDrives;
    o.scsi_size = 256ull << 20;  // 192 MiB usable, then the metadata area
    o.with_gpu = false;
    machine = std::make_unique<testing::RaidTestMachine>(o);
    reset_zolva_config();
    config = load_zolva_config();
    if (!config) throw std::runtime_error("no configuration");
    for (unsigned i = 0; i < kDrives; ++i) {
      auto drive = machine->make_drive(machine->blk_config(static_cast<int32_t>(i), i));
      if (!drive || drive->state != zvapi::PDS_UNCONFIGURED_GOOD)
        throw std::runtime_error("drive " + std::to_string(i) + " not usable");
      PdAddRecord record;
      record.pd_id = static_cast<int32_t>(i);
      record.timeout_ms = drive->timeout_ms;
      config->add_pd(drive->guid, zvapi::PDT_GENERIC_BLK, 0, record);
      drives[drive->guid] = drive;
      ordered.push_back(drive);
    }
    for (unsigned g = 0; g < kGroups; ++g) {
      std::vector<std::shared_ptr<ZolvaPhysicalDrive>> members(ordered.begin() + g * 8,
                                                               ordered.begin() + g * 8 + 8);
      auto& entry = config->add_dg(zvapi::DGM_RAID5, zvapi::DGIT_DEFAULT, members);
      const uint64_t per_vd = entry.block_num() / (kVdsPerGroup + 1);
      const int32_t dg_id = entry.dg_id();
      for (unsigned v = 0; v < kVdsPerGroup; ++v) {
        config->add_vd(dg_id, v * per_vd, per_vd, [](int32_t vd, uint64_t blocks) {
          return "SN" + std::to_string(vd) + "-" + std::to_string(blocks);
        });
      }
    }
    if (save_zolva_config(*config, &drives) != 0) throw std::runtime_error("first save failed");
  }
  ~Fixture() { reset_zolva_config(); }

  std::unique_ptr<testing::RaidTestMachine> machine;
  std::shared_ptr<ZolvaConfig> config;
  PhysicalDriveMap drives;
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> ordered;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SaveWith32Drives(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (save_zolva_config(*f.config, &f.drives) != 0) state.SkipWithError("save failed");
  }
  std::string bytes;
  f.config->conf().SerializeToString(&bytes);
  state.counters["config_bytes"] = static_cast<double>(bytes.size());
}

// The plain program: same file steps, same bytes, one thread per drive copy.
void write_file_plain(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".plain";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0)
    throw std::runtime_error("plain file write failed");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("plain rename failed");
  // The rename made durable, as a write-through replacement does.
  const std::string folder = path.substr(0, path.rfind('/'));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) throw std::runtime_error("plain folder sync failed");
  ::close(dir);
}

bool write_copy_plain(const std::string& image, uint64_t area, const MetaHeaderBytes& header,
                      const std::string& bytes) {
  int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, header.data(), header.size(), static_cast<off_t>(area)) ==
                static_cast<ssize_t>(header.size()) &&
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(area + 4096)) ==
                static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_PlainWriteAndFlush32(benchmark::State& state) {
  Fixture& f = fixture();
  std::string bytes;
  f.config->conf().SerializeToString(&bytes);
  const auto header = build_meta_header(bytes, 1, 2, 3);
  const std::string file = w32::native_path(get_zolva_conf_path());
  std::vector<std::string> images;
  std::vector<uint64_t> areas;
  for (unsigned i = 0; i < kDrives; ++i) {
    images.push_back(f.machine->scsi_image(i));
    areas.push_back(meta_area_offset(f.ordered[i]->nr_sects));
  }
  for (auto _ : state) {
    write_file_plain(file, bytes);
    std::vector<std::thread> threads;
    std::vector<char> ok(kDrives, 0);
    for (unsigned i = 0; i < kDrives; ++i) {
      threads.emplace_back(
          [&, i] { ok[i] = write_copy_plain(images[i], areas[i], *header, bytes); });
    }
    for (auto& t : threads) t.join();
    for (char c : ok) {
      if (!c) state.SkipWithError("plain copy failed");
    }
  }
  // Leave the store's own file and copies in place for the other benchmarks.
  save_zolva_config(*f.config, &f.drives);
}

// The same plain program written against this platform's file API (what the save itself calls
// through): the file by CreateFileA/WriteFile/FlushFileBuffers/MoveFileExA, and per drive the
// header and the configuration (padded to whole sectors, as a disk takes them) written in place
// and FlushFileBuffers. With `handles` 1 one handle serves all three steps; with 3 each step
// opens the disk anew, as the platform's per-transfer disk helper (disk_rw_at) and the flush do.
w32::HANDLE open_disk(const std::string& disk) {
  return w32::CreateFileA(disk.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                          w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr, w32::OPEN_EXISTING,
                          w32::FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_at_w32(w32::HANDLE h, uint64_t offset, const char* data, size_t size) {
  w32::LARGE_INTEGER at{};
  at.QuadPart = static_cast<w32::LONGLONG>(offset);
  w32::DWORD done = 0;
  return w32::SetFilePointerEx(h, at, nullptr, w32::FILE_BEGIN) &&
         w32::WriteFile(h, data, static_cast<w32::DWORD>(size), &done, nullptr);
}

bool write_copy_w32(const std::string& disk, uint64_t area, const std::string& blocks,
                    int handles) {
  w32::HANDLE h = open_disk(disk);
  if (h == w32::INVALID_HANDLE_VALUE) return false;
  bool ok = write_at_w32(h, area, blocks.data(), 4096);
  if (handles > 1) {
    w32::CloseHandle(h);
    h = open_disk(disk);
  }
  ok = ok && write_at_w32(h, area + 4096, blocks.data() + 4096, blocks.size() - 4096);
  if (handles > 1) {
    w32::CloseHandle(h);
    h = open_disk(disk);
  }
  ok = ok && w32::FlushFileBuffers(h);
  w32::CloseHandle(h);
  return ok;
}

void write_file_w32(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".w32";
  w32::HANDLE h = w32::CreateFileA(tmp.c_str(), w32::GENERIC_WRITE, 0, nullptr, w32::CREATE_ALWAYS,
                                   w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  w32::DWORD done = 0;
  if (h == w32::INVALID_HANDLE_VALUE ||
      !w32::WriteFile(h, bytes.data(), static_cast<w32::DWORD>(bytes.size()), &done, nullptr) ||
      !w32::FlushFileBuffers(h))
    throw std::runtime_error("w32 file write failed");
  w32::CloseHandle(h);
  if (!w32::MoveFileExA(tmp.c_str(), path.c_str(),
                        w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_WRITE_THROUGH))
    throw std::runtime_error("w32 replace failed");
}

void BM_PlainWin32WriteAndFlush32(benchmark::State& state) {
  Fixture& f = fixture();
  std::string bytes;
  f.config->conf().SerializeToString(&bytes);
  const auto header = build_meta_header(bytes, 1, 2, 3);
  std::string blocks(header->begin(), header->end());
  blocks += bytes;
  blocks.resize((blocks.size() + 4095) / 4096 * 4096, '\0');
  const std::string file = get_zolva_conf_path();
  for (auto _ : state) {
    write_file_w32(file, bytes);
    std::vector<std::thread> threads;
    std::vector<char> ok(kDrives, 0);
    for (unsigned i = 0; i < kDrives; ++i) {
      threads.emplace_back([&, i] {
        ok[i] = write_copy_w32(f.ordered[i]->devpath, meta_area_offset(f.ordered[i]->nr_sects),
                               blocks, static_cast<int>(state.range(0)));
      });
    }
    for (auto& t : threads) t.join();
    for (char c : ok) {
      if (!c) state.SkipWithError("w32 copy failed");
    }
  }
  save_zolva_config(*f.config, &f.drives);
}

void BM_LoadAndCheck32Drives(benchmark::State& state) {
  Fixture& f = fixture();
  save_zolva_config(*f.config, &f.drives);
  for (auto _ : state) {
    reset_zolva_config();
    std::shared_ptr<ZolvaConfig> loaded = load_zolva_config();
    if (!loaded) {
      state.SkipWithError("load failed");
      break;
    }
    const auto& c = loaded->conf();
    TaskGroup jobs;
    for (const auto& drive : f.ordered) {
      jobs.add([&drive, &c] {
        return drive->check_metadata(c.config_epoch(), c.uuid_high(), c.uuid_low());
      });
    }
    if (jobs.wait() != 0) state.SkipWithError("a copy did not check");
    if (loaded->conf().dg_map_size() != static_cast<int>(kGroups))
      state.SkipWithError("groups missing");
  }
  reset_zolva_config();
  f.config = load_zolva_config();
}

BENCHMARK(BM_SaveWith32Drives)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlainWriteAndFlush32)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlainWin32WriteAndFlush32)
    ->Arg(1)
    ->Arg(3)
    ->ArgName("handles")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_LoadAndCheck32Drives)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zolva

BENCHMARK_MAIN();
