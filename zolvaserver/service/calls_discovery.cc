// The drive discovery calls: which disks of the system could be taken under management.
// They only read; they take array.mutex() (array.pd_view() stays still) but make no readiness
// check.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <string>

#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Walks the NVMe namespaces the two NVMe listings offer, in ascending NQN and namespace
// order, skipping the system disks and the drives already under management.
template <typename Visit>
void for_each_offered_namespace(const DiskList& list, const std::set<std::string>& os_ids,
                                const RaidArray::PdView& pd_map, Visit visit) {
  auto offer = [&](const DiskInfo& disk) {
    const bool on_pci = !disk_entry_lacks_pcie(disk);
    // A PCI disk is offered only as a whole, so only with exactly one namespace.
    if (on_pci && disk.namespaces.size() != 1) return;
    for (const auto& [nsid, ns] : disk.namespaces) {
      const std::string& identity = on_pci ? disk.nqn : ns.wwid;
      if (os_ids.count(identity) != 0 || pd_map.count(identity) != 0) continue;
      visit(identity, disk, ns);
    }
  };
  for (const auto& [nqn, disk] : list.disks) {
    offer(disk);
    // Other controllers that report the same NQN are rows of their own, right after it.
    for (const auto& other : list.shared_nqn)
      if (other.nqn == nqn) offer(other);
  }
}

grpc::Status nvme_listing_failed(const std::string& why) {
  const std::string text = "Failed to get system NVMe device: " + why;
  spdlog::warn("ListNVMe: {}", text);
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

// The system's NVMe disks for a listing. A disk that cannot be queried is left out and named
// with its path and the reason; only a failed enumeration of the system's disks fails the call.
grpc::Status list_offered_disks(DiskList& list) {
  if (WinResult rc = list_system_disks(list); rc < 0)
    return nvme_listing_failed(std::to_string(rc.value()));
  for (const auto& [path, why] : list.unidentified) {
    spdlog::warn("ListNVMe: {} left out: {}", path, why);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ZolvaService::NVMeDriveList(grpc::ServerContext* ctx,
                                         const zvapi::NVMeDriveListRequest*,
                                         zvapi::NVMeDriveListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  const std::set<std::string> os_ids = get_os_disk_id();
  DiskList list;
  if (grpc::Status s = list_offered_disks(list); !s.ok()) return s;
  for_each_offered_namespace(
      list, os_ids, array.pd_view(),
      [&](const std::string& identity, const DiskInfo& disk, const NamespaceInfo& ns) {
        zvapi::NVMeDrive* drive = reply->add_nvme_drives();
        drive->set_nqn(identity);
        drive->set_model(disk.model);
        drive->set_serial(disk.serial);
        drive->set_fw_rev(disk.firmware);
        drive->set_capacity(ns.size);
        drive->set_dev_path(ns.path);
        drive->set_binded(false);
        drive->set_nsid(static_cast<int32_t>(ns.nsid));
        drive->set_address(first_controller_bdf(disk));
        drive->set_numa_node(first_controller_numa_node(disk));
      });
  return grpc::Status::OK;
}

grpc::Status ZolvaService::NVMeDriveListPath(grpc::ServerContext* ctx,
                                             const zvapi::NVMeDriveListPathRequest*,
                                             zvapi::NVMeDriveListPathReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  const std::set<std::string> os_ids = get_os_disk_id();
  DiskList list;
  if (grpc::Status s = list_offered_disks(list); !s.ok()) return s;
  for_each_offered_namespace(list, os_ids, array.pd_view(),
                             [&](const std::string&, const DiskInfo&, const NamespaceInfo& ns) {
                               reply->add_nvme_paths(ns.path);
                             });
  return grpc::Status::OK;
}

grpc::Status ZolvaService::SCSIDriveList(grpc::ServerContext* ctx,
                                         const zvapi::SCSIDriveListRequest*,
                                         zvapi::SCSIDriveListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  const std::set<std::string> os_ids = get_os_disk_id();
  const std::set<uint32_t> os_numbers = system_disk_numbers();
  DiskSet paths;
  if (WinResult rc = list_scsi_disks(paths); rc < 0) {
    const std::string text = "Failed to get system SCSI device: " + std::to_string(rc.value());
    spdlog::warn("SCSIDriveList: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const std::string& path : paths) {
    std::string wwid;
    std::string model;
    uint64_t size = 0;
    bool flag = false;
    if (ErrnoResult rc = scsi_get_dev_info(path, wwid, model, size, flag); rc < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    // The system disk is never offered, also when its identity could not be read.
    uint32_t number = 0;
    if (os_ids.count(wwid) != 0 || (disk_number_of(path, number) && os_numbers.count(number) != 0))
      continue;
    zvapi::SCSIDrive* drive = reply->add_scsi_drives();
    drive->set_wwid(wwid);
    drive->set_model(model);
    drive->set_capacity(size);
    drive->set_dev_path(path);
    drive->set_binded(array.pd_view().count(wwid) != 0);
  }
  return grpc::Status::OK;
}

}  // namespace zolva
