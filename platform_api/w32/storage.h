// Storage, disk and volume control codes and their records (Windows x64 layouts), as the
// platform code sends them with DeviceIoControl (device_io.h). Disks open as
// "\\.\PHYSICALDRIVEn" or by interface path; NVMe controllers by their storage-port interface
// path; volumes as "\\?\Volume{GUID}" (no trailing backslash).
#pragma once

#include <cstddef>
#include <cstdint>

#include "w32/device_io.h"
#include "w32/types.h"

namespace w32 {

// Windows builds a control code as device type << 16 | access << 14 | function << 2 | method.
// 0x2D1400 is type 0x2D, access 0, function 0x500, method 0 (buffered); 0x2D93FC has access 2, so
// Windows wants a handle opened for writing.
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr DWORD IOCTL_STORAGE_SET_PROPERTY = 0x2D93FC;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
constexpr DWORD IOCTL_STORAGE_READ_CAPACITY = 0x2D5140;
constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr DWORD IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x700F0;
constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;
constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION = 0x7C0D8;  // in: DISK_CACHE_INFORMATION
constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x7C100;    // no buffers
// DISK_CACHE_INFORMATION: BOOLEAN ParametersSavable @0, ReadCacheEnabled @1,
// WriteCacheEnabled @2; ReadRetentionPriority @4, WriteRetentionPriority @8 (0..2);
// USHORT DisablePrefetchTransferLength @12; BOOLEAN PrefetchScalar @14; the prefetch
// union @16 (three USHORTs).
constexpr DWORD kDiskCacheInformationSize = 24;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
// The lock belongs to the handle that took it and ends when that handle closes, so lock, dismount
// and unlock go through one open handle. Locking fails while others have files open on the volume.
constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;

// STORAGE_PROPERTY_ID
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD StorageAdapterProperty = 1;
constexpr DWORD StorageDeviceIdProperty = 2;
constexpr DWORD StorageAdapterProtocolSpecificProperty = 49;
constexpr DWORD StorageDeviceProtocolSpecificProperty = 50;
// STORAGE_QUERY_TYPE / STORAGE_SET_TYPE
constexpr DWORD PropertyStandardQuery = 0;
// Asks only whether the property is supported: the call's success or failure is the answer, and no
// descriptor comes back.
constexpr DWORD PropertyExistsQuery = 1;
constexpr DWORD PropertyStandardSet = 0;
// STORAGE_PROTOCOL_TYPE and NVMe data types
constexpr DWORD ProtocolTypeNvme = 3;
constexpr DWORD NVMeDataTypeIdentify = 1;
constexpr DWORD NVMeDataTypeLogPage = 2;
constexpr DWORD NVMeDataTypeFeature = 3;
// STORAGE_IDENTIFIER_TYPE
constexpr DWORD StorageIdTypeVendorSpecific = 0;
constexpr DWORD StorageIdTypeVendorId = 1;
constexpr DWORD StorageIdTypeEUI64 = 2;
constexpr DWORD StorageIdTypeFCPHName = 3;
constexpr DWORD StorageIdTypeScsiNameString = 8;
constexpr DWORD StorageIdAssocDevice = 0;
// Data-set management
constexpr DWORD DeviceDsmAction_Trim = 1;
// With this flag the action covers the whole device, and the request carries no ranges (range
// offset and length 0).
constexpr DWORD DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 0x00000001;
constexpr DWORD DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED = 0x80000000;
// Disk attributes
constexpr ULONGLONG DISK_ATTRIBUTE_OFFLINE = 0x1;
constexpr ULONGLONG DISK_ATTRIBUTE_READ_ONLY = 0x2;

// The parameters start at offset 8, not at sizeof (12, padded from 9). A protocol query therefore
// takes 8 + 40 = 48 bytes.
struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// As with the query, the payload starts at offset 8: with the 64-byte EXT record the header part
// is 72 bytes, and any protocol data follows.
struct STORAGE_PROPERTY_SET {
  DWORD PropertyId;
  DWORD SetType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_SET) == 12);

// ProtocolDataOffset counts from the start of this record, not of the enclosing buffer, so data
// placed directly behind it has offset 40.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  DWORD ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);

struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
  DWORD ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataValue;
  DWORD ProtocolDataSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataSubValue2;
  DWORD ProtocolDataSubValue3;
  DWORD ProtocolDataSubValue4;
  DWORD ProtocolDataSubValue5;
  DWORD Reserved[5];
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) == 64);

// The reply to a protocol-specific query. Its 48 bytes match the query with its parameters, so one
// buffer can serve both ways; data at ProtocolDataOffset 40 lies at byte 8 + 40 = 48.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);

// The string offsets count from the start of this descriptor, and 0 means the device gave no such
// string. Size is the full length including the strings, which can exceed sizeof.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);

// The first identifier starts at byte 12, inside the padded sizeof of 16, so a walk must begin at
// the Identifiers member.
struct STORAGE_DEVICE_ID_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD NumberOfIdentifiers;
  BYTE Identifiers[1];
};
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);

// A variable-length entry: IdentifierSize bytes follow the 16-byte head. Step to the next one by
// NextOffset, counted from this entry's start, and bound the walk by NumberOfIdentifiers.
struct STORAGE_IDENTIFIER {
  DWORD CodeSet;
  DWORD Type;
  WORD IdentifierSize;
  WORD NextOffset;
  DWORD Association;
  BYTE Identifier[1];
};
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16);

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

// Four bytes of padding follow BlockLength to align the 64-bit counts. DiskLength is in bytes:
// 1000 blocks of 512 give 512000.
struct STORAGE_READ_CAPACITY {
  DWORD Version;
  DWORD Size;
  DWORD BlockLength;
  LARGE_INTEGER NumberOfBlocks;
  LARGE_INTEGER DiskLength;
};
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);

// Version holds the structure's size, 40. Only bits set in AttributesMask change: Attributes 0
// with mask 0x1 brings a disk online and leaves its read-only bit alone.
struct SET_DISK_ATTRIBUTES {
  DWORD Version;
  BOOLEAN Persist;
  BYTE Reserved1[3];
  ULONGLONG Attributes;
  ULONGLONG AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);

struct GET_DISK_ATTRIBUTES {
  DWORD Version;
  DWORD Reserved1;
  ULONGLONG Attributes;
};
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

// Extents starts at 8 because its 64-bit members need alignment, so n extents take 8 + 24n bytes:
// 32 for one disk, 56 for a volume spanning two.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);

// Both offsets count from the start of this record. Ranges hold 64-bit values, so after these 28
// bytes the first aligned place for them is 32.
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
  DWORD Size;
  DWORD Action;
  DWORD Flags;
  DWORD ParameterBlockOffset;
  DWORD ParameterBlockLength;
  DWORD DataSetRangesOffset;
  DWORD DataSetRangesLength;
};
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);

}  // namespace w32
