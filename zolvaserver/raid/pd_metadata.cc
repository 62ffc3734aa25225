// The metadata area of a drive: guarded reads and writes of its two regions, the start-up
// check of its configuration copy, and the wipe at deletion. Every transfer goes through the
// kind's internal_io (slot 14).
#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "zolvaserver/host/enum_text.h"
#include "zolvaserver/raid/config_copy.h"
#include "zolvaserver/raid/meta_layout.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {
namespace {

constexpr uint32_t kPdfDisabled = zvapi::PDF_DISABLED;
constexpr uint32_t kPdfNoMetadata = zvapi::PDF_NO_METADATA;
// The wipe clears the header and the first 28 KiB of the configuration region.
constexpr size_t kWipeBytes = 32768;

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

}  // namespace

int ZolvaPhysicalDrive::internal_read_metadata(int region, void* buffer, size_t size) {
  if (flags & kPdfNoMetadata) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  const MetaRegion* r = meta_region(region);
  if (r == nullptr) return -22;
  if (size > r->size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, r->name, size,
                 r->size);
    return -132;
  }
  if (size == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  if (size > nr_sects * 512) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, size,
                  nr_sects * 512);
    return -132;
  }
  InternalIoRequest request =
      io_request(*this, kInternalIoRead, buffer, meta_region_offset(nr_sects, region), size);
  return internal_io(request);
}

int ZolvaPhysicalDrive::internal_write_metadata(int region, const void* buffer, size_t size) {
  if (flags & kPdfNoMetadata) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  const MetaRegion* r = meta_region(region);
  if (r == nullptr) return -22;
  if (size > r->size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, r->name, size,
                 r->size);
    return -132;
  }
  return internal_write(buffer, meta_region_offset(nr_sects, region), size);
}

int ZolvaPhysicalDrive::internal_write(const void* buffer, uint64_t address, size_t size) {
  if (size == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  if (size > nr_sects * 512) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, size,
                  nr_sects * 512);
    return -132;
  }
  InternalIoRequest request = io_request(*this, kInternalIoWrite, buffer, address, size);
  return internal_io(request);
}

int ZolvaPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
  if (flags & kPdfNoMetadata) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id, state_text());
    return 0;
  }
  MetaRegionReader read = [this](int region, void* buffer, size_t size) {
    return internal_read_metadata(region, buffer, size);
  };
  CopyCheck check = check_config_copy(pd_id, read, epoch, uuid_high, uuid_low);
  if (check.mark_offline && !(flags & kPdfDisabled)) {
    rebuild_pos = 0;
    flags |= kPdfDisabled;
    update_pd_state(kPdModeNormal);
  }
  return check.result;
}

int ZolvaPhysicalDrive::wipe_metadata() {
  if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id, state_text());
    return 0;
  }
  std::vector<uint8_t> zeros(kWipeBytes, 0);
  return internal_write(zeros.data(), meta_area_offset(nr_sects), zeros.size());
}

}  // namespace zolva
