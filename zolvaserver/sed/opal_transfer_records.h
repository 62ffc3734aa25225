#pragma once
// Request records of the three transfer routes, little-endian and packed as the kernel driver
// and the Windows pass-through controls expect them (Windows x64 layouts).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolva {

// Private control codes of the kernel driver (controller device type, buffered, any access).
inline constexpr uint32_t IOCTL_OPAL_SEND = 0x42474;  // function 0x91D
inline constexpr uint32_t IOCTL_OPAL_RECV = 0x42478;  // function 0x91E
// The Windows pass-through controls with a direct data buffer.
inline constexpr uint32_t kIoctlAtaPassThroughDirect = 0x4D030;
inline constexpr uint32_t kIoctlScsiPassThroughDirect = 0x4D014;

inline constexpr uint32_t kOpalRecvRecordSize = 16;
inline constexpr uint32_t kOpalSendRecordOverhead = 16;  // 12-byte head + 4 reserved at the end
inline constexpr uint32_t kScsiPassThroughBufferSize = 256;
inline constexpr uint32_t kPassThroughTimeoutSeconds = 3;

// ATA_PASS_THROUGH_DIRECT of Windows x64.
struct AtaPassThroughDirectRecord {
  uint16_t Length;
  uint16_t AtaFlags;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t ReservedAsUchar;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  uint32_t ReservedAsUlong;
  void* DataBuffer;
  uint8_t PreviousTaskFile[8];
  uint8_t CurrentTaskFile[8];  // Features, Sector Count, LBA Low/Mid/High, Device, Command, -
};
static_assert(sizeof(AtaPassThroughDirectRecord) == 48);
static_assert(offsetof(AtaPassThroughDirectRecord, DataBuffer) == 24);
static_assert(offsetof(AtaPassThroughDirectRecord, CurrentTaskFile) == 40);

// SCSI_PASS_THROUGH_DIRECT of Windows x64.
struct ScsiPassThroughDirectRecord {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  void* DataBuffer;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};
static_assert(sizeof(ScsiPassThroughDirectRecord) == 56);
static_assert(offsetof(ScsiPassThroughDirectRecord, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughDirectRecord, DataBuffer) == 24);
static_assert(offsetof(ScsiPassThroughDirectRecord, Cdb) == 36);

// IOCTL_OPAL_SEND input: instance, protocol, ComID, data length, the data, 4 reserved bytes.
std::vector<uint8_t> opal_send_record(uint32_t instance, const void* data, uint32_t length,
                                      uint8_t protocol, uint16_t comid);
// IOCTL_OPAL_RECV input: instance, protocol, ComID, zeros.
std::vector<uint8_t> opal_recv_record(uint32_t instance, uint8_t protocol, uint16_t comid);
// TRUSTED SEND (send true) or TRUSTED RECEIVE through the ATA pass-through.
AtaPassThroughDirectRecord ata_trusted_record(bool send, void* buffer, uint32_t length,
                                              uint8_t protocol, uint16_t comid);
// SECURITY PROTOCOL OUT (send true) or IN: the record followed by room for sense data.
std::vector<uint8_t> scsi_security_record(bool send, void* buffer, uint32_t length,
                                          uint8_t protocol, uint16_t comid);

}  // namespace zolva
