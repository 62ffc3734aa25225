// The metadata area of a drive: guarded reads and writes of its two regions, the start-up
// check of its configuration copy, and the wipe at deletion. Every transfer goes through the
// kind's internal_io (slot 14).
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/copy_check.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {
namespace {

constexpr uint32_t kPdfDisabled = zvapi::PDF_DISABLED;
constexpr uint32_t kPdfNoMetadata = zvapi::PDF_NO_METADATA;
// The wipe clears the header and the first 28 KiB of the configuration region.
constexpr size_t kWipeBytes = 32768;
// Region transfers move whole blocks: a disk takes only whole sectors (512 or 4096 bytes), so a
// configuration of, say, 5000 bytes is written as 8192 (zero-padded) and read as 8192. Both
// regions are whole blocks long, so the rounded transfer stays inside its region.
constexpr size_t kMetaBlock = 4096;

// A failed read of the copy at start-up is tried again a few times, with a short pause that
// grows, before the drive is left out for the run: one passing error must not cost a member.
constexpr int kMetaReadAttempts = 4;
constexpr auto kMetaReadPause = std::chrono::milliseconds(20);

// The drive's region reader for the start-up reads, with the retries above.
MetaRegionReader retrying_reader(ZolvaPhysicalDrive& pd) {
  return [&pd](int region, void* buffer, size_t size) {
    ErrnoResult r = pd.internal_read_metadata(region, buffer, size);
    // -132 (a size the region refuses) is no I/O error: asking again would not change it.
    for (int attempt = 2; r < 0 && r != -kEtoobig && attempt <= kMetaReadAttempts; ++attempt) {
      spdlog::warn("PD{}: metadata read failed ({}); attempt {} of {}", pd.pd_id, r, attempt,
                   kMetaReadAttempts);
      std::this_thread::sleep_for(kMetaReadPause * (attempt - 1));
      r = pd.internal_read_metadata(region, buffer, size);
    }
    return r.value();  // the copy reader's contract: 0 or a negative errno-style number
  };
}

size_t whole_blocks(size_t size) {
  return (size + kMetaBlock - 1) / kMetaBlock * kMetaBlock;
}

InternalIoRequest io_request(const ZolvaPhysicalDrive& drive, uint32_t type, const void* buffer,
                             uint64_t address, size_t size) {
  InternalIoRequest request{};
  request.pd_id = static_cast<uint32_t>(drive.pd_id);
  request.instance = static_cast<uint32_t>(drive.instance);
  request.type = type;
  request.buffer = reinterpret_cast<uint64_t>(buffer);
  request.offset = address;
  request.length = size;
  return request;
}

// The disk kinds transfer through their disk (`devpath`): its buffers are flushed through a
// handle of its own (FlushFileBuffers flushes the device, whichever handle wrote).
int flush_disk(const std::string& path) {
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, w32::GetLastError());
    return -kEacces;
  }
  int rc = 0;
  if (!w32::FlushFileBuffers(h)) {
    spdlog::error("Failed to flush {}: {}", path, w32::GetLastError());
    rc = -kEio;
  }
  w32::CloseHandle(h);
  return rc;
}

}  // namespace

ErrnoResult flush_drive_metadata(ZolvaPhysicalDrive& drive) {
  switch (drive.pd_type) {
    case zvapi::PDT_FAKE:
      return 0;
    case zvapi::PDT_NVME_PCI: {
      // The request the groups' cache flush sends (no buffer, offset 0, length 4096).
      return drive.internal_io(io_request(drive, kInternalIoNoData, nullptr, 0, 4096));
    }
    default:
      return flush_disk(drive.devpath);
  }
}

ErrnoResult ZolvaPhysicalDrive::internal_read_metadata(int region, void* buffer, size_t size) {
  if (flags & kPdfNoMetadata) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -kEperm;
  }
  const MetaRegion* r = meta_region(region);
  if (r == nullptr) return -kEinval;
  if (size > r->size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, r->name, size,
                 r->size);
    return -kEtoobig;
  }
  if (size == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  if (size > nr_sects * 512) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, size,
                  nr_sects * 512);
    return -kEtoobig;
  }
  const uint64_t at = meta_region_offset(nr_sects, region);
  if (whole_blocks(size) == size)
    return internal_io(io_request(*this, kInternalIoRead, buffer, at, size));
  std::vector<uint8_t> blocks(whole_blocks(size));
  const ErrnoResult rc =
      internal_io(io_request(*this, kInternalIoRead, blocks.data(), at, blocks.size()));
  if (rc == 0) std::memcpy(buffer, blocks.data(), size);
  return rc;
}

uint64_t ZolvaPhysicalDrive::restore_copy_sects() const {
  if (full_nr_sects <= nr_sects) return 0;
  if ((full_nr_sects - nr_sects) * 512 < kMetaAreaSize) return 0;
  return full_nr_sects;
}

ErrnoResult ZolvaPhysicalDrive::internal_write_metadata(int region, const void* buffer,
                                                        size_t size) {
  return internal_write_metadata_at(nr_sects, region, buffer, size);
}

ErrnoResult ZolvaPhysicalDrive::internal_write_metadata_at(uint64_t area_sects, int region,
                                                           const void* buffer, size_t size) {
  if (flags & kPdfNoMetadata) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  const MetaRegion* r = meta_region(region);
  if (r == nullptr) return -kEinval;
  if (size > r->size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, r->name, size,
                 r->size);
    return -kEtoobig;
  }
  const uint64_t at = meta_region_offset(area_sects, region);
  if (whole_blocks(size) == size) return internal_write(buffer, at, size);
  std::vector<uint8_t> blocks(whole_blocks(size), 0);
  std::memcpy(blocks.data(), buffer, size);
  return internal_write(blocks.data(), at, blocks.size());
}

ErrnoResult ZolvaPhysicalDrive::internal_write(const void* buffer, uint64_t address, size_t size) {
  if (size == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  if (size > nr_sects * 512) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, size,
                  nr_sects * 512);
    return -kEtoobig;
  }
  InternalIoRequest request = io_request(*this, kInternalIoWrite, buffer, address, size);
  return internal_io(request);
}

std::optional<ConfigCopy> ZolvaPhysicalDrive::valid_copy() {
  if (!drive_gets_config_copy(*this)) return std::nullopt;
  CopyReadRules rules = service_copy_rules(0, 0);
  rules.expected_uuid_low.reset();
  rules.expected_uuid_high.reset();
  ConfigCopy copy = read_config_copy(retrying_reader(*this), rules);
  if (copy.status != CopyStatus::kValid || copy.legacy) return std::nullopt;
  if (copy.header.uuid_low == 0 && copy.header.uuid_high == 0) return std::nullopt;
  return copy;
}

std::optional<std::pair<uint64_t, uint64_t>> ZolvaPhysicalDrive::copy_uuid() {
  const std::optional<ConfigCopy> copy = valid_copy();
  if (!copy) return std::nullopt;
  return std::make_pair(copy->header.uuid_low, copy->header.uuid_high);
}

ErrnoResult ZolvaPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high,
                                               uint64_t uuid_low) {
  newer_copy.reset();
  if (flags & kPdfNoMetadata) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id, state_text());
    return 0;
  }
  if (!drive_gets_config_copy(*this)) {
    // A fake drive carries no copy (the save skips it): there is nothing to check.
    spdlog::debug("PD{}: skip checking metadata of a drive without copies", pd_id);
    return 0;
  }
  if (!(flags & zvapi::PDF_USED) && header_never_written()) {
    // A drive outside any group whose copy never landed (made while it could not be written,
    // a locked self-encrypting drive): nothing foreign is there and it holds no group's data,
    // so it is not taken offline; the start's save writes its copy.
    spdlog::warn("PD{}: no metadata header written yet; the next save writes it", pd_id);
    return -kEinval;
  }
  CopyCheck check = check_config_copy(pd_id, retrying_reader(*this), epoch, uuid_high, uuid_low);
  newer_copy = std::move(check.newer);
  if (check.mark_offline && !(flags & kPdfDisabled)) {
    rebuild_pos = 0;
    flags |= kPdfDisabled;
    update_pd_state(kPdModeNormal);
  } else if (check.leave_out) {
    // Missing for this run: the flags (what the configuration keeps) stay as they were.
    update_pd_state(kPdModeMissing);
  }
  return check.result;
}

bool ZolvaPhysicalDrive::header_never_written() {
  std::vector<uint8_t> header(kMetaHeaderRegionSize, 0xFF);
  if (internal_read_metadata(kMetaHeaderRegion, header.data(), header.size()) < 0) return false;
  for (uint8_t b : header) {
    if (b != 0) return false;
  }
  return true;
}

ErrnoResult ZolvaPhysicalDrive::wipe_metadata() {
  if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id, state_text());
    return 0;
  }
  std::vector<uint8_t> zeros(kWipeBytes, 0);
  ErrnoResult rc = internal_write(zeros.data(), meta_area_offset(nr_sects), zeros.size());
  // The copy the restore would find goes too: a deleted drive must not offer its old
  // configuration to a restore.
  const uint64_t second = restore_copy_sects();
  if (rc >= 0 && second != 0)
    rc = internal_write(zeros.data(), meta_area_offset(second), zeros.size());
  return rc;
}

}  // namespace zolva
