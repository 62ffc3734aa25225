#pragma once

// Bodies of the management calls that other calls reuse, with the internal flags the wire
// forms do not carry. A friend of ZolvaService; only the calls_*.cc files include this.

#include <grpcpp/grpcpp.h>

#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/platform/nvme_discovery.h"

namespace zolva {

class ZolvaService;

struct ServiceCalls {
  // Drive creation and deletion. `replace` is the replacement call's internal form: the
  // caller already holds service_mutex, and the new disk's volumes are not checked. The
  // requests' own `replace` fields are never read.
  static grpc::Status pd_create(ZolvaService& s, const zvapi::PhysicalDriveCreateRequest& req,
                                zvapi::PhysicalDriveCreateReply* reply, bool replace);
  static grpc::Status pd_delete(ZolvaService& s, const zvapi::PhysicalDriveDeleteRequest& req,
                                zvapi::PhysicalDriveDeleteReply* reply, bool replace);
  static grpc::Status pd_replace(ZolvaService& s, const zvapi::PhysicalDriveReplaceRequest& req);
  static grpc::Status pd_edit(ZolvaService& s, const zvapi::PhysicalDriveEditRequest& req);
};

// Whether a controller suits the system: an empty message, or the refusal text.
void check_nvme_ctrl_caps(const NVMeCtrlCaps& caps, std::string& message);

// Whether a block device (a Linux device node or a regular file) is in use by a mounted file
// system: the device itself or one of its partitions is the source of a mount.
bool block_device_mounted(const std::string& path);

// usable_disk_sectors (a disk's sectors with the metadata reserve kept back) is
// zolvaserver/raid/physical_drive.h's.

}  // namespace zolva
