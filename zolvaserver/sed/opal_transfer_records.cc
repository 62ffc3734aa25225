/*
 * Lays out the request for a security transfer in three forms: byte records for the kernel driver,
 * an ATA pass-through record and a SCSI one. Nothing is sent from here. The driver's send record
 * carries its own copy of the data, whereas the pass-through records hold only the caller's buffer
 * pointer, so that buffer must outlive the request made with them.
 */
#include "zolvaserver/sed/opal_transfer_records.h"

#include <cstring>

namespace zolva {

namespace {

constexpr uint8_t kAtaTrustedSend = 0x5E;
constexpr uint8_t kAtaTrustedReceive = 0x5C;
constexpr uint16_t kAtaFlagsDataIn = 2;
constexpr uint16_t kAtaFlagsDataOut = 4;
constexpr uint8_t kScsiSecurityProtocolOut = 0xB5;
constexpr uint8_t kScsiSecurityProtocolIn = 0xA2;
constexpr uint8_t kScsiCdbLength = 12;
constexpr uint8_t kScsiSenseLength = 64;
constexpr uint32_t kScsiSenseOffset = 60;

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the 12 bytes common to both driver records. The ComID goes low byte first, so 0x1234 is
// stored as 34 12.
void head(uint8_t* p, uint32_t instance, uint8_t protocol, uint16_t comid, uint32_t length) {
  put_le32(p, instance);
  p[4] = protocol;
  p[5] = 0;
  put_le16(p + 6, comid);
  put_le32(p + 8, length);
}

}  // namespace

std::vector<uint8_t> opal_send_record(uint32_t instance, const void* data, uint32_t length,
                                      uint8_t protocol, uint16_t comid) {
  // Widening before the addition keeps a length near the 32-bit limit from wrapping. The 4 bytes
  // behind the data keep the zero fill.
  std::vector<uint8_t> record(size_t{length} + kOpalSendRecordOverhead, 0);
  head(record.data(), instance, protocol, comid, length);
  // memcpy must not be given a null pointer even for zero bytes, so the check lets data be null
  // when length is 0.
  if (length != 0) std::memcpy(record.data() + 12, data, length);
  return record;
}

std::vector<uint8_t> opal_recv_record(uint32_t instance, uint8_t protocol, uint16_t comid) {
  std::vector<uint8_t> record(kOpalRecvRecordSize, 0);
  head(record.data(), instance, protocol, comid, 0);
  return record;
}

AtaPassThroughDirectRecord ata_trusted_record(bool send, void* buffer, uint32_t length,
                                              uint8_t protocol, uint16_t comid) {
  AtaPassThroughDirectRecord r;
  std::memset(&r, 0, sizeof(r));
  r.Length = sizeof(r);
  r.AtaFlags = send ? kAtaFlagsDataOut : kAtaFlagsDataIn;
  r.PathId = 0;
  r.TargetId = 1;
  r.Lun = 0;
  r.DataTransferLength = length;
  r.TimeOutValue = kPassThroughTimeoutSeconds;
  r.DataBuffer = buffer;
  r.CurrentTaskFile[0] = protocol;                            // Features
  // The count is in 512-byte blocks: 2048 bytes give 4.
  r.CurrentTaskFile[1] = static_cast<uint8_t>(length / 512);  // Sector Count, low 8 bits
  r.CurrentTaskFile[2] = 0;                                   // LBA Low
  r.CurrentTaskFile[3] = static_cast<uint8_t>(comid);         // LBA Mid: ComID low byte
  r.CurrentTaskFile[4] = static_cast<uint8_t>(comid >> 8);    // LBA High: ComID high byte
  r.CurrentTaskFile[5] = 0;                                   // Device
  r.CurrentTaskFile[6] = send ? kAtaTrustedSend : kAtaTrustedReceive;
  return r;
}

std::vector<uint8_t> scsi_security_record(bool send, void* buffer, uint32_t length,
                                          uint8_t protocol, uint16_t comid) {
  // The record fills the first 56 bytes. Sense data has room from offset 60 to 60 + 64 = 124, well
  // inside the 256.
  std::vector<uint8_t> bytes(kScsiPassThroughBufferSize, 0);
  ScsiPassThroughDirectRecord r;
  std::memset(&r, 0, sizeof(r));
  r.Length = sizeof(r);
  r.PathId = 0;
  r.TargetId = 1;
  r.Lun = 0;
  r.CdbLength = kScsiCdbLength;
  r.SenseInfoLength = kScsiSenseLength;
  r.DataIn = send ? 0 : 1;
  r.DataTransferLength = length;
  r.TimeOutValue = kPassThroughTimeoutSeconds;
  r.DataBuffer = buffer;
  r.SenseInfoOffset = kScsiSenseOffset;
  r.Cdb[0] = send ? kScsiSecurityProtocolOut : kScsiSecurityProtocolIn;
  r.Cdb[1] = protocol;
  r.Cdb[2] = static_cast<uint8_t>(comid >> 8);  // big-endian
  r.Cdb[3] = static_cast<uint8_t>(comid);
  // Bytes 6 to 9 hold the transfer length, high byte first: 2048 becomes 00 00 08 00. Cdb[4] stays
  // 0, which leaves INC_512 clear, so the length counts bytes and not blocks.
  for (int i = 0; i < 4; ++i) r.Cdb[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::memcpy(bytes.data(), &r, sizeof(r));
  return bytes;
}

}  // namespace zolva
