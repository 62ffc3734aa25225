// RaidArray: the one ending of every change (save, undo on a failed save, one notice).

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

namespace {

// The refusal of a change that stands but whose save gave `rc` (OK for 0), logged.
Refusal not_saved(const char* prefix, const std::string& done, const std::string& change, int rc) {
  // An rc of 0 covers a finished save and an array without a store alike, so neither gives a
  // refusal.
  if (rc == 0) return {};
  const std::string text = done + ", but " + change +
                           " is not saved: " + RaidArray::save_failure_text(rc) +
                           "; it is saved again when possible";
  spdlog::error("{}{}", prefix, text);
  return {ArrayCode::kInternal, text};
}

}  // namespace

// Without a store it returns 0 and leaves the unsaved mark and the last result as they were.
int RaidArray::save_change(SaveFallback fallback) {
  if (!has_store()) return 0;
  const int rc = save_store(fallback);
  // Kept for end_open_or_report, which may run after another end has already closed and saved the
  // change.
  last_save_rc_ = rc;
  unsaved_.store(rc != 0);
  if (rc == 0) {
    // A success ends the back-off: the next failure starts again from a pause of one pass.
    save_retry_pass_ = 0;
    save_retry_pause_ = 1;
  }
  return rc;
}

int RaidArray::end_change(SaveFallback fallback) {
  // Closed before the save and whatever it gives, so a later end_open_change does not save the
  // same change a second time.
  change_open_ = false;
  const int rc = save_change(fallback);
  // Sent after the save even when that failed.
  if (context_.notifier) context_.notifier->NotifyAllKinds();
  return rc;
}

int RaidArray::end_open_change() {
  return change_open_ ? end_change() : 0;
}

RaidArray::ChangeStart RaidArray::begin_change() const {
  ChangeStart before;
  // A full copy of the configuration, taken before the change touches it, so that end_or_undo can
  // put it back.
  if (has_store()) before.conf = store_->conf();
  before.unsaved = unsaved_.load();
  return before;
}

std::string RaidArray::save_failure_text(int rc) {
  if (rc == kConfigTooLarge) {
    return "The configuration would exceed " + std::to_string(kMetaConfigRegionSize) +
           " bytes, the size of a drive's configuration copy";
  }
  // Error codes are negative, so an rc of -5 reads as "error 5".
  return "Failed to save the configuration to " + get_zolva_conf_path() + " (error " +
         std::to_string(-rc) + ")";
}

Refusal RaidArray::end_or_undo(const ChangeStart& before, const char* prefix,
                               const std::function<void()>& undo) {
  // Taken back on failure: no copy may carry the change.
  const int rc = end_change(SaveFallback::kNone);
  if (rc == 0) return {};
  // The caller's undo runs before the stored configuration is put back from the copy.
  if (undo) undo();
  restore_store(before.conf);
  // The failed save set the mark, but its change is gone. The earlier value returns, so an older
  // change still waiting for its save stays marked.
  unsaved_.store(before.unsaved);
  const std::string text = save_failure_text(rc) + "; the change was undone";
  spdlog::error("{}{}", prefix, text);
  return {rc == kConfigTooLarge ? ArrayCode::kResourceExhausted : ArrayCode::kInternal, text};
}

Refusal RaidArray::end_or_report(const char* prefix, const std::string& done,
                                 const std::string& change) {
  return not_saved(prefix, done, change, end_change());
}

Refusal RaidArray::end_open_or_report(const char* prefix, const std::string& done,
                                      const std::string& change) {
  if (change_open_) return end_or_report(prefix, done, change);
  // Some step has already ended the change, so its save result is reported here without saving
  // again.
  return not_saved(prefix, done, change, last_save_rc_);
}

// Failures space the tries out. With a pause of 1, a failure at pass 10 allows the next try at 11,
// then 13, then 17, the pause doubling up to kMaxSaveRetryPause.
void RaidArray::retry_unsaved(uint64_t pass) {
  if (pass < save_retry_pass_) return;
  if (save_change() == 0) {
    spdlog::info("The configuration is saved again");
    return;
  }
  // Uses the pause before it is doubled below, so the pass set here agrees with the number in the
  // warning.
  save_retry_pass_ = pass + save_retry_pause_;
  spdlog::warn("The configuration is still not saved; the worker tries again in {} passes",
               save_retry_pause_);
  save_retry_pause_ = std::min(save_retry_pause_ * 2, kMaxSaveRetryPause);
}

}  // namespace zolva
