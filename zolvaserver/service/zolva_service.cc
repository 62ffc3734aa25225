// ZolvaService: construction and teardown, the call frame, the calls that need no RAID state
// (Version, Ping, ServiceStatus, the NVMe-oF and remote-target calls) and the shared helpers.

#include "zolvaserver/service/zolva_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/base/build_version.h"
#include "zolvaserver/common/ping.h"
#include "zolvaserver/common/warning_metadata.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/runtime.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/ondisk/meta_layout.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

ServiceKnobs& service_knobs() {
  static ServiceKnobs knobs;
  return knobs;
}

namespace {

// The array's handles from the service's construction on: the kernel handle, the process's
// queue-pair table (which the kernel launch copies), the process LED manager, the notifier and
// the service's view of the page. The start adds the rest
// (service_init.cc).
RaidContext construction_context(std::shared_ptr<ZolvaHandle> kernel,
                                 std::shared_ptr<ResourceUpdateNotifier> notifier, IPCPage* page) {
  RaidContext c;
  c.kernel = std::move(kernel);
  c.qp_table = &nvme_qps();
  c.ipc_page = page;
  c.led_manager = ZolvaLedManager::GetInstance();
  c.notifier = std::move(notifier);
  return c;
}

}  // namespace

ZolvaService::ZolvaService(std::shared_ptr<ZolvaHandle> kernel_handle,
                           std::shared_ptr<ZolvaConfig> configuration,
                           std::shared_ptr<ResourceUpdateNotifier> change_notifier, uint32_t cpus)
    : cleaner(std::make_unique<ShutdownCleaner>()),
      array(std::move(configuration),
            construction_context(std::move(kernel_handle), std::move(change_notifier), &ipc_page)),
      cpu_count(cpus) {}

ZolvaService::~ZolvaService() {
  // Threads first (they use every member), then the undo actions while the members they act
  // on still exist; the members go afterwards, in reverse declaration order.
  stop_threads_for_destruction();
  try {
    cleaner->run();
  } catch (const std::exception& e) {
    spdlog::error("ZolvaService: undo action failed: {}", e.what());
  }
}

bool ZolvaService::gpu_asserted() const {
  if (!ipc_page.valid()) return false;
  return ipc_page.load<uint32_t>(ipc::kAssert) != 0 ||
         ipc_page.load<uint8_t>(ipc::kAssertHandled) != 0;
}

void ZolvaService::append_pending_attach(std::shared_ptr<ZolvaPhysicalDrive> pd) {
  MutexLock lock(gpu_thread.mutex);
  gpu_thread.pending_attach.push_back(std::move(pd));
}

void ZolvaService::append_pending_detach(std::shared_ptr<ZolvaPhysicalDrive> pd) {
  MutexLock lock(gpu_thread.mutex);
  gpu_thread.pending_detach.push_back(std::move(pd));
}

// ---------------------------------------------------------------------------------------------
// Call frame

std::string gpu_refusal_reason(const std::string& refusal) {
  return "Due to the GPU: " + refusal;
}

std::string gpu_refused_text(const std::string& refusal) {
  return std::string(kNotActivatedText) + "\r\n" + gpu_refusal_reason(refusal);
}

namespace {

// The gate of `method`; a method without a row, or whose row does not say whether it takes
// the lock as its frame does, is a fault of the program, not of a request.
CallGate gate_of(const char* method, bool frame_takes_lock) {
  const CallGateRow* row = find_call_gate(method);
  if (row == nullptr || ((row->gate & kTakesLock) != 0) != frame_takes_lock) {
    spdlog::critical(
        "{}: {}", method,
        row == nullptr ? "the call has no gate" : "the call's frame does not match its gate");
    std::abort();
  }
  return row->gate;
}

}  // namespace

// The analysis cannot follow a lock taken only when the checks before it pass: the annotation
// says the frame holds array.mutex(), which is so wherever the body runs.
ZolvaService::CallFrame::CallFrame(ZolvaService& service, grpc::ServerContextBase* ctx,
                                   const char* method) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  const CallGate gate = gate_of(method, true);
  if ((gate & kCallerCheck) != 0) {
    refusal_ = check_api_caller(ctx, method);
    if (!refusal_.ok()) return;
  }
  service.array.mutex().lock();
  held_ = &service.array.mutex();
  if ((gate & kNeedsReady) != 0) refusal_ = service.check_ready();
  if (refusal_.ok() && (gate & kNeedsGpu) != 0) refusal_ = service.check_gpu_usable();
  if (!refusal_.ok()) release();
}

ZolvaService::CallFrame::~CallFrame() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  release();
}

void ZolvaService::CallFrame::release() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (held_ == nullptr) return;
  held_->unlock();
  held_ = nullptr;
}

grpc::Status ZolvaService::admit_call(grpc::ServerContextBase* ctx, const char* method) {
  if ((gate_of(method, false) & kCallerCheck) != 0) return check_api_caller(ctx, method);
  prefetch_api_caller(ctx);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::check_ready() const {
  if (tcc_reboot_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kTccRebootText);
  if (hags_reboot_pending.load()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kHagsRebootText);
  }
  if (!initialized.load()) {
    MutexLock lock(gpu_refusal_mutex);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        gpu_refusal.empty() ? kNotActivatedText : gpu_refused_text(gpu_refusal));
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::check_gpu_usable() {
  const char* text = nullptr;
  if (gpu_asserted()) {
    text = kGpuAssertedText;
  } else if (gpu_thread.failed_error.load() != 0) {
    // The change is made only on a GPU that runs the kernels again: the kick resets it first.
    spdlog::warn("GPU failed: {}: resetting it",
                 gpu::cuda_error_string(gpu_thread.failed_error.load()));
    if (!kick_gpu_thread(false) || gpu_thread.failed_error.load() != 0) text = kGpuFailedText;
  }
  if (text == nullptr) return grpc::Status::OK;
  spdlog::warn(text);
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, text);
}

grpc::Status ZolvaService::kick_failure(const std::string& done) const {
  std::string why;
  if (last_kick_error > 0) {
    why = gpu::cuda_error_string(last_kick_error);
  } else if (last_kick_error == -2) {
    why = gpu_asserted() ? kGpuAssertedText : kGpuFailedText;
  } else {
    why = "the kernel launch failed";
  }
  const std::string text = done + ", but the GPU kernels are not running: " + why;
  spdlog::error(text);
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

grpc::Status ZolvaService::nvmeof_noop() {
  return grpc::Status::OK;
}

grpc::Status ZolvaService::remote_target_unsupported() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kFeatureNotSupportedText);
}

// ---------------------------------------------------------------------------------------------
// Calls without RAID state (no lock)

grpc::Status ZolvaService::Version(grpc::ServerContext* ctx, const zvapi::VersionRequest*,
                                   zvapi::VersionReply* reply) {
  if (grpc::Status s = admit_call(ctx, __func__); !s.ok()) return s;
  reply->set_server_version(build_version);
  const auto [uuid_low, uuid_high] = array.uuid_unlocked();
  reply->set_uuid_low(uuid_low);
  reply->set_uuid_high(uuid_high);
  reply->set_gpu_type(0);
  reply->set_product_line(kProductLine);
  std::string kmod;
  if (const auto& kernel = array.kernel_unlocked(); kernel && ioctl_get_version(kernel, kmod) == 0)
    reply->set_kmod_version(kmod);
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* ZolvaService::Ping(grpc::CallbackServerContext* ctx,
                                             const zvapi::PingRequest* req,
                                             zvapi::PingReply* reply) {
  admit_call(ctx, __func__);  // open (never refused): a client's handshake
  reply->set_seed(PingReplySeed(req->seed()));
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::Status ZolvaService::ServiceStatus(grpc::ServerContext* ctx,
                                         const zvapi::ServiceStatusRequest*,
                                         zvapi::ServiceStatusReply* reply) {
  if (grpc::Status s = admit_call(ctx, __func__); !s.ok()) return s;
  const bool ready = initialized.load();
  reply->set_service_ready(ready);
  // An asserted GPU serves nothing more until the service is restarted. The page is not read
  // here (no lock: Shutdown may be giving it back); the GPU thread's mark is.
  const bool asserted = gpu_thread.assert_parked.load();
  // A controller the GPU check refused at start: the reply has no field for the reason, so it
  // goes beside the OK answer, the reason line of the guarded calls' status 14 (a metadata
  // value holds printable characters only).
  bool refused = false;
  if (!ready) {
    MutexLock lock(gpu_refusal_mutex);
    refused = !gpu_refusal.empty();
    if (refused) {
      std::string reason = gpu_refusal_reason(gpu_refusal);
      for (char& c : reason) {
        if (c < 0x20 || c > 0x7e) c = '?';
      }
      ctx->AddTrailingMetadata(kWarningMetadataKey, reason);
    }
  }
  // A sticky GPU error makes the controller unavailable but asks for no reboot: the next change
  // resets the GPU's context itself.
  reply->set_controller_available(!asserted && !refused && gpu_thread.failed_error.load() == 0);
  reply->set_need_reboot(reboot_pending() || asserted);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::NVMeoFTargetCreate(grpc::ServerContext* ctx,
                                              const zvapi::NVMeoFTargetCreateRequest*,
                                              zvapi::NVMeoFTargetCreateReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}
grpc::Status ZolvaService::NVMeoFTargetDelete(grpc::ServerContext* ctx,
                                              const zvapi::NVMeoFTargetDeleteRequest*,
                                              zvapi::NVMeoFTargetDeleteReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}
grpc::Status ZolvaService::RemoteTargetConnect(grpc::ServerContext* ctx,
                                               const zvapi::RemoteTargetConnectRequest*,
                                               zvapi::RemoteTargetConnectReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return remote_target_unsupported();
}
grpc::Status ZolvaService::RemoteTargetDisconnect(grpc::ServerContext* ctx,
                                                  const zvapi::RemoteTargetDisconnectRequest*,
                                                  zvapi::RemoteTargetDisconnectReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return remote_target_unsupported();
}
grpc::Status ZolvaService::RemoteTargetList(grpc::ServerContext* ctx,
                                            const zvapi::RemoteTargetListRequest*,
                                            zvapi::RemoteTargetListReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return remote_target_unsupported();
}
grpc::Status ZolvaService::NVMeoFTargetExport(grpc::ServerContext* ctx,
                                              const zvapi::NVMeoFTargetExportRequest*,
                                              zvapi::NVMeoFTargetExportReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}
grpc::Status ZolvaService::NVMeoFTargetUnexport(grpc::ServerContext* ctx,
                                                const zvapi::NVMeoFTargetUnexportRequest*,
                                                zvapi::NVMeoFTargetUnexportReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}
grpc::Status ZolvaService::NVMeoFTargetList(grpc::ServerContext* ctx,
                                            const zvapi::NVMeoFTargetListRequest*,
                                            zvapi::NVMeoFTargetListReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}
grpc::Status ZolvaService::NVMeoFTargetDescribe(grpc::ServerContext* ctx,
                                                const zvapi::NVMeoFTargetDescribeRequest*,
                                                zvapi::NVMeoFTargetDescribeReply*) {
  if (grpc::Status denied = admit_call(ctx, __func__); !denied.ok()) return denied;
  return nvmeof_noop();
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace {

grpc::Status refusal_status(const Refusal& refusal) {
  if (refusal.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(refusal.code), refusal.text);
}

}  // namespace

int ZolvaService::save_config_and_notify(SaveFallback fallback) {
  return array.end_change(fallback);
}

grpc::Status ZolvaService::save_or_undo(const ConfigBefore& before, const char* prefix,
                                        const std::function<void()>& undo) {
  return refusal_status(array.end_or_undo(before, prefix, undo));
}

grpc::Status ZolvaService::save_or_report(const char* prefix, const std::string& done,
                                          const std::string& change) {
  return refusal_status(array.end_or_report(prefix, done, change));
}

grpc::Status ZolvaService::kick_or_report(const char* prefix, const std::string& done,
                                          const std::string& change, const std::string& kicked) {
  array.open_change();
  const bool running = kick_gpu_thread(false);
  grpc::Status saved = refusal_status(array.end_open_or_report(prefix, done, change));
  if (!running && saved.ok()) return kick_failure(kicked);
  return saved;
}

LedTarget make_led_target(const ZolvaPhysicalDrive& pd) {
  LedTarget target;
  target.slot_address = pd.slot_addr;
  target.device_address = pd.dev_addr;
  target.device_path = pd.devpath;
  target.state = pd.state;
  return target;
}

void rtrim(std::string& text, const std::string& chars) {
  std::array<bool, 256> in_set{};
  for (unsigned char c : chars) in_set[c] = true;
  size_t end = text.size();
  while (end > 0 && in_set[static_cast<unsigned char>(text[end - 1])]) --end;
  text.erase(end);
}

std::string rtrim_copy(const std::string& text) {
  std::string copy = text;
  rtrim(copy, std::string(" \t\r\n"));
  return copy;
}

}  // namespace zolva
