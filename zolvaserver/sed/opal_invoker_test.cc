/*
 * Checks the transport byte by byte without a drive: a fake port keeps a copy of each request, and
 * the tests compare control codes, record layouts and output pointers with fixed numbers. The
 * little-endian helpers read fields from the copied record at offsets counted from its start. The
 * later tests follow the handle's life: a null or invalid port, errors passed on, driver mode
 * keeping its port, and the path route opening and dropping one.
 */
#include "zolvaserver/sed/opal_invoker.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zolvaserver/sed/opal_errors.h"
#include "zolvaserver/sed/opal_transfer_records.h"

namespace zolva {
namespace {

// Records each control request as the bytes handed over; receives get `answer` copied out.
class RecordingPort : public OpalControlPort {
 public:
  // The input is copied because the invoker's record is a local that is gone when a test looks at
  // it. The output stays a bare address for comparing; on the pass-through routes it points to
  // that former local and must not be read.
  struct Request {
    uint32_t code;
    std::vector<uint8_t> in;
    void* out;
    uint32_t out_length;
  };

  bool valid() const override { return valid_; }
  uint32_t send_control_code(uint32_t code, const void* in, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t*) override {
    const auto* b = static_cast<const uint8_t*>(in);
    requests.push_back({code, std::vector<uint8_t>(b, b + in_length), out, out_length});
    // On the ATA and SCSI routes the output is the request record, so an answer copied there would
    // overwrite it. The copy stops at the shorter length: a 4-byte answer to a 2048-byte receive
    // changes just the first four bytes.
    if (out != nullptr && code == IOCTL_OPAL_RECV) {
      std::memcpy(out, answer.data(), std::min<size_t>(out_length, answer.size()));
    }
    return result;
  }

  bool valid_ = true;
  uint32_t result = 0;
  std::vector<uint8_t> answer;
  std::vector<Request> requests;
};

// The lowest address holds the lowest byte, so 04 03 02 01 reads as 0x01020304. The index is not
// checked; tests assert the record size before they read fields from it.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return le32(b, at) | (uint64_t{le32(b, at + 4)} << 32);
}

TEST(OpalInvoker, DriverSendRecord) {
  auto port = std::make_shared<RecordingPort>();
  COpalWinInvoker invoker(port);
  std::vector<uint8_t> data(4096);
  // Neighbouring bytes differ by 7 modulo 256 (1, 8, 15, ...), so a payload shifted by one byte
  // would fail the comparison below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(invoker.driver_security_send(5, data.data(), 4096, 1, 0x07FE), 0u);
  ASSERT_EQ(port->requests.size(), 1u);
  const auto& r = port->requests[0];
  EXPECT_EQ(r.code, 0x42474u);
  // 4 bytes of instance, 1 of protocol, 1 zero, 2 of ComID, 4 of length, 4096 of payload and 4
  // zeros at the end make 4112.
  ASSERT_EQ(r.in.size(), 4112u);
  EXPECT_EQ(le32(r.in, 0), 5u);
  EXPECT_EQ(r.in[4], 1);
  EXPECT_EQ(r.in[5], 0);
  EXPECT_EQ(le16(r.in, 6), 0x07FE);
  EXPECT_EQ(r.in[6], 0xFE);  // little-endian in the driver record
  EXPECT_EQ(le32(r.in, 8), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(r.in.begin() + 12, r.in.begin() + 12 + 4096), data);
  EXPECT_EQ(le32(r.in, 4108), 0u);
  EXPECT_EQ(r.out, nullptr);
  EXPECT_EQ(r.out_length, 0u);
}

TEST(OpalInvoker, DriverReceiveRecord) {
  auto port = std::make_shared<RecordingPort>();
  port->answer = {1, 2, 3, 4};
  COpalWinInvoker invoker(port);
  std::vector<uint8_t> buffer(2048, 0);
  // The instance number has four different bytes, so a wrong byte order would show.
  ASSERT_EQ(invoker.driver_security_receive(0x01020304, buffer.data(), 2048, 1, 1), 0u);
  const auto& r = port->requests.at(0);
  EXPECT_EQ(r.code, 0x42478u);
  ASSERT_EQ(r.in.size(), 16u);
  EXPECT_EQ(le32(r.in, 0), 0x01020304u);
  EXPECT_EQ(r.in[4], 1);
  EXPECT_EQ(le16(r.in, 6), 1);
  EXPECT_EQ(std::vector<uint8_t>(r.in.begin() + 8, r.in.end()), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(r.out, buffer.data());
  EXPECT_EQ(r.out_length, 2048u);
  EXPECT_EQ(buffer[3], 4);  // the answer lands in the caller's buffer
}

TEST(OpalInvoker, AtaRecords) {
  auto port = std::make_shared<RecordingPort>();
  COpalWinInvoker invoker(port);
  std::vector<uint8_t> buffer(4096);
  for (bool send : {true, false}) {
    port->requests.clear();
    const uint32_t r = send ? invoker.ata_security_send(buffer.data(), 4096, 1, 0x07FE)
                            : invoker.ata_security_receive(buffer.data(), 4096, 1, 0x07FE);
    ASSERT_EQ(r, 0u);
    const auto& q = port->requests.at(0);
    EXPECT_EQ(q.code, 0x4D030u);
    ASSERT_EQ(q.in.size(), 48u);
    EXPECT_EQ(q.out_length, 48u);
    EXPECT_EQ(le16(q.in, 0), 48);
    // In the Windows ATA flags, 4 means data out to the drive and 2 means data in.
    EXPECT_EQ(le16(q.in, 2), send ? 4 : 2);
    EXPECT_EQ(q.in[4], 0);
    EXPECT_EQ(q.in[5], 1);
    EXPECT_EQ(q.in[6], 0);
    EXPECT_EQ(le32(q.in, 8), 4096u);
    EXPECT_EQ(le32(q.in, 12), 3u);
    // The record carries the address of the caller's buffer, not a copy of the data.
    EXPECT_EQ(le64(q.in, 24), reinterpret_cast<uint64_t>(buffer.data()));
    EXPECT_EQ(std::vector<uint8_t>(q.in.begin() + 32, q.in.begin() + 40),
              std::vector<uint8_t>(8, 0));
    // The task file has the protocol in the features register, 4096 / 512 = 8 in the sector count,
    // and ComID 0x07FE split into cylinder low 0xFE and high 0x07. The command is TRUSTED SEND
    // (0x5E) or TRUSTED RECEIVE (0x5C).
    const std::vector<uint8_t> task(q.in.begin() + 40, q.in.end());
    EXPECT_EQ(task, (std::vector<uint8_t>{1, 8, 0, 0xFE, 0x07, 0,
                                          send ? uint8_t{0x5E} : uint8_t{0x5C}, 0}));
  }
}

TEST(OpalInvoker, ScsiRecords) {
  auto port = std::make_shared<RecordingPort>();
  COpalWinInvoker invoker(port);
  std::vector<uint8_t> buffer(512);
  for (bool send : {true, false}) {
    port->requests.clear();
    const uint32_t r = send ? invoker.scsi_security_send(buffer.data(), 512, 1, 0x07FE)
                            : invoker.scsi_security_receive(buffer.data(), 512, 1, 0x07FE);
    ASSERT_EQ(r, 0u);
    const auto& q = port->requests.at(0);
    EXPECT_EQ(q.code, 0x4D014u);
    ASSERT_EQ(q.in.size(), 256u);
    EXPECT_EQ(q.out_length, 256u);
    EXPECT_EQ(le16(q.in, 0), 56);
    EXPECT_EQ(q.in[3], 0);   // PathId
    EXPECT_EQ(q.in[4], 1);   // TargetId
    EXPECT_EQ(q.in[6], 12);  // CdbLength
    EXPECT_EQ(q.in[7], 64);  // SenseInfoLength
    EXPECT_EQ(q.in[8], send ? 0 : 1);
    EXPECT_EQ(le32(q.in, 12), 512u);
    EXPECT_EQ(le32(q.in, 16), 3u);
    EXPECT_EQ(le64(q.in, 24), reinterpret_cast<uint64_t>(buffer.data()));
    // The sense area starts behind the 56-byte header and takes 64 bytes, so it ends at 60 + 64 =
    // 124, inside the 256-byte record.
    EXPECT_EQ(le32(q.in, 32), 60u);
    // The CDB is big-endian, unlike the driver record: the ComID is 07 FE, and the length 512 is
    // 00 00 02 00 in bytes 6 to 9.
    const std::vector<uint8_t> cdb(q.in.begin() + 36, q.in.begin() + 48);
    EXPECT_EQ(cdb, (std::vector<uint8_t>{send ? uint8_t{0xB5} : uint8_t{0xA2}, 1, 0x07, 0xFE, 0, 0,
                                         0, 0, 0x02, 0x00, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(q.in.begin() + 56, q.in.end()), std::vector<uint8_t>(200, 0));
  }
}

TEST(OpalInvoker, InvalidHandleStaysClosed) {
  auto invalid = std::make_shared<RecordingPort>();
  invalid->valid_ = false;
  // A port that reports itself invalid and a missing port must behave alike.
  for (auto port : {std::shared_ptr<RecordingPort>(invalid), std::shared_ptr<RecordingPort>()}) {
    COpalWinInvoker invoker(port);
    EXPECT_EQ(invoker.is_open, 0);
    uint8_t b[16] = {};
    EXPECT_EQ(invoker.driver_security_send(0, b, 16, 1, 1), kOpalDeviceNotConnected);
    EXPECT_EQ(invoker.driver_security_receive(0, b, 16, 1, 1), kOpalDeviceNotConnected);
    EXPECT_EQ(invoker.ata_security_send(b, 16, 1, 1), kOpalDeviceNotConnected);
    EXPECT_EQ(invoker.scsi_security_receive(b, 16, 1, 1), kOpalDeviceNotConnected);
  }
  EXPECT_TRUE(invalid->requests.empty());
}

TEST(OpalInvoker, ErrorsOfTheControlRequestPassUnchanged) {
  auto port = std::make_shared<RecordingPort>();
  // The invoker has no such code of its own, so a 31 in the result can only come from the port.
  port->result = 31;
  COpalWinInvoker invoker(port);
  uint8_t b[16] = {};
  EXPECT_EQ(invoker.driver_security_send(0, b, 16, 1, 1), 31u);
}

TEST(OpalInvoker, DriverModeNeverLetsGoOfTheHandle) {
  auto port = std::make_shared<RecordingPort>();
  {
    COpalWinInvoker invoker(port);
    EXPECT_EQ(invoker.driver_mode, 1);
    EXPECT_EQ(invoker.is_open, 1);
    invoker.close();
    EXPECT_EQ(invoker.is_open, 1);
    EXPECT_EQ(invoker.handle, port);
  }
  EXPECT_EQ(port.use_count(), 1);  // the transport's copy went, the handle itself lives on
}

TEST(OpalInvoker, PathRoute) {
  auto port = std::make_shared<RecordingPort>();
  std::string opened;
  // The constructor already calls the opener, so the captured variables must be declared before
  // the invoker.
  COpalWinInvoker invoker("\\\\.\\PhysicalDrive3", [&](const std::string& path, auto& out) {
    opened = path;
    out = port;
    return 0u;
  });
  EXPECT_EQ(opened, "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(invoker.driver_mode, 0);
  EXPECT_EQ(invoker.is_open, 1);
  uint8_t b[512] = {};
  EXPECT_EQ(invoker.scsi_security_send(b, 512, 1, 1), 0u);
  invoker.close();
  EXPECT_EQ(invoker.is_open, 0);
  EXPECT_EQ(invoker.handle, nullptr);
  EXPECT_EQ(invoker.scsi_security_send(b, 512, 1, 1), kOpalDeviceNotConnected);

  COpalWinInvoker failed("\\\\.\\PhysicalDrive9",
                         [](const std::string&, auto&) { return 2u; });  // file not found
  EXPECT_EQ(failed.is_open, 0);
  // The constructor drops the opener's result. No handle is held and the path is kept, so this
  // second open() calls the opener again and returns its code.
  EXPECT_EQ(failed.open(), 2u);
}

}  // namespace
}  // namespace zolva
