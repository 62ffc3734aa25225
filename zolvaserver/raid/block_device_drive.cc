// Block-device drives ("zolva.blk:" and a device path).
#include "zolvaserver/raid/block_device_drive.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/sleep.h"

namespace zolva {

BlockDeviceDrive::~BlockDeviceDrive() {
  disk_kind::destroy_block_object(*this);
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

ErrnoResult BlockDeviceDrive::init(bool revive) {
  instance = -1;
  nr_sects = full_nr_sects = 0;
  nrq = qlen = lba_shift = 0;
  hdd = false;
  // The prefix "zolva.blk:" is 10 characters long, so "zolva.blk:/dev/sdb" leaves "/dev/sdb". A
  // shorter guid gives an empty path instead of making substr throw.
  devpath = guid.size() >= 10 ? guid.substr(10) : std::string();
  // Rounds up to whole seconds: 2500 ms gives 3 attempts with 2 waits between them. A time-out of
  // 0 gives no attempt at all, and the drive ends up missing.
  const uint32_t attempts = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
  uint64_t bytes = 0;
  bool sized = false;
  uint32_t tried = 0;
  for (; tried < attempts && !sized; ++tried) {
    bytes = 0;
    sized = get_disk_total_size(devpath, bytes) == 0 && bytes > 0;
    if (sized || tried + 1 == attempts) continue;
    // A wait of seconds (the drive's time-out): said, so that a slow start is explained.
    if (tried == 0) {
      spdlog::warn("PD{}: {} is not there; waiting up to {} s for it", pd_id, devpath,
                   attempts - 1);
    }
    sleep_sec(1);
  }
  if (!sized && attempts > 1) {
    spdlog::error("PD{}: {} did not appear within {} s; the drive is missing", pd_id, devpath,
                  attempts - 1);
  } else if (sized && tried > 1) {
    // The loop counts the successful attempt too, so tried - 1 is the number of one-second waits:
    // success on the third attempt reports 2 s.
    spdlog::info("PD{}: {} appeared after {} s", pd_id, devpath, tried - 1);
  }
  if (!sized || !disk_kind::apply_size_rule(*this, bytes) ||
      disk_kind::create_block_object(*this, blk_record) < 0) {
    update_pd_state(kPdModeMissing);
    return -kEinval;
  }
  model = "ZOLVA_Generic_Blk";
  update_pd_state(revive ? kPdModeRevive : kPdModeNormal);
  return 0;
}

ErrnoResult BlockDeviceDrive::hot_plugged() {
  // Must come before init, which overwrites instance and the size and queue fields of the old
  // block object.
  disk_kind::release_before_replug(*this);
  ErrnoResult rc = init(true);
  if (rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid, devpath,
               state_text(), nrq, qlen);
  return 0;
}

}  // namespace zolva
