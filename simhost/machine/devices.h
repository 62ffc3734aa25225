// The machine's storage devices: NVMe controllers, SCSI disks, the OS disk, the virtual-drive
// disks of the kernel driver, and the volumes on them; plus the device tree that SetupAPI shows.
//
// host.json authors the hardware (`nvme`, `scsi`, `os_disk`, `volumes`); state.json holds what
// changes (`nvme_bindings`, `disk_numbers`, `virtual_disks`, `disk_attributes`,
// `write_cache`). Every disk is backed by a sparse image file under images/.
//
// API for the other simhost parts (the kernel driver in particular); all functions are
// thread-safe and may be called from any process using the machine. A change that adds or
// removes a disk node posts DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE on the notification
// bus (notify_bus.h) after state.json is written.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simhost {

class Machine;

// Which driver runs an NVMe controller: the Windows inbox driver ("stornvme.inf") or the
// product's kernel driver ("Zolva NVMe Controller").
enum class NvmeBinding { kInbox, kProduct };
const char* binding_name(NvmeBinding b);  // "inbox" / "product"

// A SCSI identifier of the device-id descriptor (type 1 T10, 2 EUI-64, 3 NAA, 8 name string).
struct Designator {
  uint32_t code_set = 1;  // 1 binary, 2 ASCII, 3 UTF-8
  uint32_t type = 3;
  uint32_t association = 0;  // 0 device
  std::vector<uint8_t> bytes;
};

struct PciLocation {
  uint32_t segment = 0, bus = 0, device = 0, function = 0;
  // segment << 24 | bus << 16 | device << 8 | function (the product's packed form).
  uint64_t packed() const;
  std::string text() const;  // "0000:3b:00.0"
  // What the configuration manager shows as LocationInfo, in decimal:
  // "PCI bus 59, device 0, function 0", or "PCI Segment 1, bus 59, device 0, function 0" when
  // the segment is not 0.
  std::string location_info() const;
};

struct NvmeControllerConfig {
  std::string name;  // "nvme0"
  PciLocation pci, slot;
  int32_t numa_node = 0;
  uint16_t vendor_id = 0x1e0f, device_id = 0x0011, subsystem_vendor_id = 0x1e0f;
  std::string serial, model, firmware;  // stored padded to 20/40/8 with spaces
  std::string subnqn;                   // may be empty (the NQN is then built from the ids)
  uint32_t version = 0x10400;           // NVMe 1.4
  uint64_t size = 16ull << 30;          // namespace 1 bytes (multiple of the block size)
  uint32_t lba_shift = 12;              // block size exponent of the formatted LBA format
  uint16_t oacs = 0x0008, oncs = 0x000c;
  uint8_t vwc = 1, dlfeat = 1;
  uint32_t nn = 1;                        // namespace count of Identify Controller
  bool interface_active = true;           // SPINT_ACTIVE of the storage-port interface
  bool product_driver_compatible = true;  // "Zolva NVMe Controller" in the compatible list
  bool inbox_driver_compatible = true;    // stornvme.inf in the compatible list
  std::vector<Designator> designators;    // of the inbox disk (default: one EUI-64)
  nlohmann::json smart;                   // {"temperature": K, "hex": "..."} of the health log
  uint64_t packed_address() const { return pci.packed(); }
};

struct ScsiDiskConfig {
  std::string name;  // "scsi0"
  std::string vendor = "SIMHOST", product = "SCSI DISK", revision = "1.0", serial;
  uint64_t size = 16ull << 30;  // bytes, 512-byte sectors
  int32_t numa_node = 0;
  std::vector<Designator> designators;  // default: one NAA of 16 bytes
  // An absolute Linux path of a regular file or block device that holds the disk's bytes in
  // place of images/<name>.img. The disk's size is then the backing's size (rounded down to
  // 512); the disk is absent while the backing cannot be opened. simhost never creates,
  // extends or deletes a backing.
  std::string backing;
};

// The size in bytes of a regular file or block device (rounded down to 512), or nullopt when
// it cannot be opened or is of another kind.
std::optional<uint64_t> backing_size(const std::string& path);

struct VolumeConfig {
  std::string guid;                       // "{...}" -> "\\?\Volume{...}\"
  std::string disk;                       // disk id ("os", "nvme:nvme0", "scsi:scsi0", "vd:ID")
  std::string mount;                      // "C:\\" or empty
  uint64_t offset = 1 << 20, length = 0;  // extent on the disk (length 0: to the end)
  std::string name() const;               // "\\?\Volume{...}\" (trailing backslash)
};

struct StorageConfig {
  std::vector<NvmeControllerConfig> nvme;
  std::vector<ScsiDiskConfig> scsi;
  ScsiDiskConfig os_disk;  // disk 0, holds C:
  std::vector<VolumeConfig> volumes;
};

// Parses host.json's storage members (defaults for missing ones). Throws HostConfigError
// naming the member ("host.json: member 'nvme[2].size': ...").
StorageConfig parse_storage_config(const nlohmann::json& host);
// The machine's storage members, parsed once per Machine.
const StorageConfig& storage_config(const Machine& m);
// Throws MachineError naming the disk when a backing is missing or under 1 MiB.
void check_backings(const StorageConfig& sc);
// host.json members for `zolva-simhost init --nvme N --nvme-size B --scsi N --scsi-size B`.
// Each path of `scsi_backings` adds one more SCSI disk backed by that file or block device.
void add_default_storage(nlohmann::json& host, uint32_t nvme_count, uint64_t nvme_size,
                         uint32_t scsi_count, uint64_t scsi_size,
                         const std::vector<std::string>& scsi_backings = {});
// Creates the sparse image files (and keeps existing ones) and assigns the disk numbers of
// the disks present at start; called by init_machine.
void create_storage(const Machine& m);

// ---- The view of the devices, current state applied -------------------------------------

enum class DiskKind { kOs, kNvme, kScsi, kVirtual };

struct DiskNode {
  std::string id;  // "os", "nvme:nvme0", "scsi:scsi0", "vd:ID"
  DiskKind kind;
  std::string instance_id;     // "SCSI\\Disk&Ven_NVMe&Prod_...\\5&..."
  std::string interface_path;  // "\\?\scsi#disk&ven_nvme&...#{53f56307-...}"
  std::string friendly_name;
  std::string vendor, product, revision, serial;  // STORAGE_DEVICE_DESCRIPTOR texts
  std::vector<Designator> designators;
  uint32_t number = 0;  // disk number (PHYSICALDRIVEn)
  uint64_t size = 0;    // bytes
  uint32_t sector_size = 512;
  int32_t numa_node = 0;
  std::string image;                       // native path of the image file
  int controller = -1;                     // index into nvme for kNvme
  bool offline = false, readonly = false;  // disk attributes until reboot
};

struct NvmeControllerNode {
  NvmeControllerConfig config;
  uint32_t index = 0;
  NvmeBinding binding = NvmeBinding::kInbox;
  uint32_t instance = 0;    // the product driver's instance number (kept in state.json)
  std::string instance_id;  // device instance id of the controller
  std::string slot_instance_id;
  std::string storport_path;  // storage-port interface path (present in every binding)
  std::string pdo_name;       // "\\Device\\NTPNP_PCI0017"
  std::string image;          // native path of namespace 1's image
  bool write_cache = true;    // feature 6
  // False while a controller on the product driver is surprise-removed (`unplugged` holds
  // "nvme:<name>"): the kernel driver does not see it.
  bool present = true;
  std::string driver_desc() const;      // "Zolva NVMe Controller" or the inbox text
  std::string driver_inf_path() const;  // "oem5.inf" or "stornvme.inf"
};

// Every NVMe controller in host.json order, bindings and instances from state.json.
std::vector<NvmeControllerNode> list_nvme_controllers(const Machine& m);
// The same list, shared and not copied: one object per version of state.json, built at the
// first request (the hot path of every call on a controller).
std::shared_ptr<const std::vector<NvmeControllerNode>> nvme_controllers(const Machine& m);
// By name ("nvme0"), packed PCI address text ("0000:3b:00.0") or index text ("0").
std::optional<NvmeControllerNode> find_nvme_controller(const Machine& m, const std::string& key);
// By storage-port interface path (case-insensitive).
std::optional<NvmeControllerNode> find_nvme_controller_by_path(const Machine& m,
                                                               const std::string& storport_path);
// Namespace 1 image file of controller index (native path).
std::string nvme_image_path(const Machine& m, uint32_t index);

// Moves a controller to a driver. Moving to the product driver removes its inbox disk node
// (DBT_DEVICEREMOVECOMPLETE of the disk interface); moving back adds it again (arrival). The
// product's instance number is the lowest one free among the controllers' and the kernel
// driver's other objects (used_driver_instances), given at the first binding and kept.
// No-op when the controller already has that binding. Throws MachineError for a bad index.
void set_nvme_binding(const Machine& m, uint32_t index, NvmeBinding binding);
// The kernel driver's instance numbers in use in state.json `s`: the bound controllers'
// (`nvme_bindings`) and those of its block and fake objects (`kdriver_ids`).
std::set<uint32_t> used_driver_instances(const nlohmann::json& s);

// Virtual-drive disks presented by the kernel driver (own disks, friendly name "Zolva ...").
struct VirtualDiskSpec {
  std::string id;     // unique, [A-Za-z0-9_-]+, names images/vd-<id>.img
  uint64_t size = 0;  // bytes, multiple of 512
  std::string serial;
  std::vector<Designator> designators;  // default: an NAA designator derived from id
  int32_t numa_node = 0;
  // When set, a SCSI name-string designator (type 8, UTF-8) with this text follows the others:
  // the kernel driver presents a virtual drive's NQN this way.
  std::string name_string;
  // The live mark (live_mark.h) of the process whose kernel driver made the disk; empty for a
  // disk that no process owns. An owned disk goes when its owner is gone and at a reboot.
  std::string owner;
};
// Adds the disk node (lowest free disk number), creates its sparse image (kept when it
// exists with that size), posts the arrival. Throws MachineError (bad id/size, id in use).
DiskNode add_virtual_disk(const Machine& m, const VirtualDiskSpec& want);
// Removes the node and posts the removal; the image stays unless delete_image. False when
// there was no such disk.
bool remove_virtual_disk(const Machine& m, const std::string& id, bool delete_image = false);

// Surprise removal and arrival of a controller on the product driver, by name ("nvme0"): it
// leaves (or comes back to) the kernel driver; the caller posts the driver's event. False when
// the key names no such controller, or it is already removed (present).
bool hot_remove_controller(const Machine& m, const std::string& name);
bool hot_plug_controller(const Machine& m, const std::string& name);

// Surprise removal and arrival of a disk (`zolva-simhost hotremove|hotplug DEV`): key is a disk
// id ("scsi:scsi0"), a controller name ("nvme0" = its inbox disk), a disk number or an
// interface path. The node leaves (or comes back to) the tree and the event is posted. False
// when nothing changed (unknown key, or already in that state).
bool hot_remove(const Machine& m, const std::string& key);
bool hot_plug(const Machine& m, const std::string& key);
// A present disk pulled and put back faster than its removal is announced
// (`zolva-simhost reseat DEV`, keys as above): the node stays, only its arrival is posted
// again. False when the key names no present disk.
bool reseat(const Machine& m, const std::string& key);

// Every present disk node, ordered by disk number.
std::vector<DiskNode> list_disks(const Machine& m);
// The same, shared and not copied: one object per version of state.json and of the backings.
std::shared_ptr<const std::vector<DiskNode>> disk_nodes(const Machine& m);
std::optional<DiskNode> find_disk_by_id(const Machine& m, const std::string& id);
std::optional<DiskNode> find_disk_by_number(const Machine& m, uint32_t number);
// Case-insensitive match of the interface path.
std::optional<DiskNode> find_disk_by_path(const Machine& m, const std::string& interface_path);

// Disk attributes (IOCTL_DISK_SET_DISK_ATTRIBUTES); cleared by reboot_storage.
void set_disk_attributes(const Machine& m, const std::string& disk_id, uint64_t mask,
                         uint64_t values);
void set_write_cache(const Machine& m, uint32_t controller, bool enabled);
// A disk's cache setting (IOCTL_DISK_SET_CACHE_INFORMATION): state.json `disk_cache`.
void set_disk_cache(const Machine& m, const std::string& disk_id, bool read, bool write);
// What a restart clears (disk attributes, the kernel driver's ids and the disks its virtual
// drives made); called by reboot_machine.
void reboot_storage(const Machine& m);

// The volumes with their resolved disk.
std::vector<VolumeConfig> list_volumes(const Machine& m);

}  // namespace simhost
