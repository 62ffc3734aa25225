// Tests' access to ZolvaService internals (the service names this class its friend).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

class ZolvaServiceTestPeer {
 public:
  explicit ZolvaServiceTestPeer(ZolvaService& service) : s_(service) {}

  Mutex& service_mutex() { return s_.array.mutex(); }
  // Worker passes ended so far (each ends with its sleep, also one that skipped its work).
  uint64_t worker_passes() const { return s_.worker_pass.load(); }
  grpc::Status check_ready() {
    MutexLock lock(s_.array.mutex());
    return s_.check_ready();
  }
  void set_flags(bool tcc, bool hags, bool initialized) {
    s_.tcc_reboot_pending.store(tcc);
    s_.hags_reboot_pending.store(hags);
    s_.initialized.store(initialized);
  }
  const IPCPage& ipc() const { return s_.ipc_page; }
  // A kick as a management call makes it (array.mutex() held).
  void kick(bool shutdown) {
    MutexLock lock(s_.array.mutex());
    s_.kick_gpu_thread(shutdown);
  }
  uint64_t launched_version() {
    MutexLock lock(s_.gpu_thread.mutex);
    return s_.gpu_thread.launched_version;
  }
  bool gpu_parked() {
    MutexLock lock(s_.gpu_thread.mutex);
    return s_.gpu_thread.parked;
  }
  bool gpu_exited() {
    MutexLock lock(s_.gpu_thread.mutex);
    return s_.gpu_thread.exited;
  }
  // Lets a GPU thread (parked or idle) leave its loop, as a served shutdown kick does.
  void end_gpu_thread() {
    MutexLock lock(s_.gpu_thread.mutex);
    s_.gpu_thread.running = false;
    s_.gpu_thread.wake.notify_all();
  }
  // Wakes every waiter of both condition variables without any state change.
  void spurious_wakeups() {
    s_.gpu_thread.done.notify_all();
    s_.gpu_thread.wake.notify_all();
  }
  // The run's handles, as the array holds them.
  bool has_event_db() { return handles().events != nullptr; }
  bool has_cc_manager() { return handles().cc_manager != nullptr; }
  bool has_gpu() { return handles().gpu != nullptr; }
  bool has_dma() { return handles().dma != nullptr; }
  bool gpu_thread_joinable() const { return s_.gpu_thread.thread.joinable(); }
  bool worker_thread_joinable() const { return s_.worker_thread.joinable(); }
  uint32_t min_queue_count() {
    MutexLock lock(s_.array.mutex());
    return s_.array.min_queue_count();
  }
  std::shared_ptr<ZolvaEventDB> event_db() { return handles().events; }
  // The maps are read under array.mutex(): a call, the worker or an event may change them.
  size_t pd_count() {
    MutexLock lock(s_.array.mutex());
    return s_.array.pd_view().size();
  }
  size_t dg_count() {
    MutexLock lock(s_.array.mutex());
    return s_.array.dg_view().size();
  }
  std::shared_ptr<ZolvaPhysicalDrive> pd(const std::string& guid) {
    MutexLock lock(s_.array.mutex());
    auto it = s_.array.pds().find(guid);
    return it == s_.array.pds().end() ? nullptr : it->second;
  }
  std::shared_ptr<ZolvaDriveGroup> dg(int32_t id) {
    MutexLock lock(s_.array.mutex());
    auto it = s_.array.dgs().find(id);
    return it == s_.array.dgs().end() ? nullptr : it->second;
  }
  // A drive's state as the service holds it, read under array.mutex() (nullopt: no such guid).
  struct PdView {
    uint32_t state = 0;
    int32_t instance = -1;
    int32_t dg_id = -1;
    int32_t pd_id = -1;
    std::string devpath;
  };
  std::optional<PdView> pd_view(const std::string& guid) {
    MutexLock lock(s_.array.mutex());
    auto it = s_.array.pds().find(guid);
    if (it == s_.array.pds().end() || !it->second) return std::nullopt;
    const ZolvaPhysicalDrive& pd = *it->second;
    return PdView{pd.state, pd.instance, pd.dg_id, pd.pd_id, pd.devpath};
  }
  // A drive group's state under array.mutex(), -1 when there is no such group.
  int32_t dg_state(int32_t id) {
    MutexLock lock(s_.array.mutex());
    auto it = s_.array.dg_view().find(id);
    return it == s_.array.dg_view().end() || !it->second ? -1
                                                         : static_cast<int32_t>(it->second->state);
  }
  // The device path ("\\.\PHYSICALDRIVEn") of VD `vd` of group `dg`, empty when absent.
  std::string vd_path(int32_t dg, int32_t vd) {
    MutexLock lock(s_.array.mutex());
    auto it = s_.array.dgs().find(dg);
    if (it == s_.array.dgs().end() || !it->second) return {};
    auto v = it->second->vds.find(vd);
    return v == it->second->vds.end() || !v->second ? std::string() : vd_dev_path(*v->second);
  }
  // One pass of the worker's work with the given pass number (array.mutex() taken here).
  void pass_work(uint64_t pass) {
    MutexLock lock(s_.array.mutex());
    s_.worker_pass_work(pass);
  }

 private:
  RaidContext handles() {
    MutexLock lock(s_.array.mutex());
    return s_.array.handles();
  }

  ZolvaService& s_;
};

}  // namespace zolva
