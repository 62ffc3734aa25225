#pragma once
// A drive's answer to a security send, taken apart from the receive buffer: a private copy of
// the ComPacket, views of its headers and payload, and the method status.
//
// Only the first Packet and its first SubPacket are looked at; the payload is taken to run to
// the end of the ComPacket. The copy never reaches past the bytes received, whatever the
// ComPacket Length claims.

#include <cstdint>
#include <vector>

#include "zolvaserver/sed/opal_data.h"

namespace zolva {

class COpalResponse {
 public:
  virtual ~COpalResponse() = default;
  COpalResponse(const COpalResponse&) = delete;
  COpalResponse& operator=(const COpalResponse&) = delete;

  // Copies the ComPacket (its Length + 20 bytes, at most `length`) and points the views at
  // it. Returns 56, the number of header bytes.
  virtual uint32_t parse(const uint8_t* buffer, uint64_t length);
  // The method status of the answer; FAIL (0x3F) when none could be read.
  virtual uint32_t status() const = 0;

  // Bytes of the token payload held in the copy (0 when the copy is shorter than the headers).
  uint32_t payload_length() const;

  const uint8_t* compacket = nullptr;
  const uint8_t* packet = nullptr;
  const uint8_t* subpacket = nullptr;
  std::vector<uint8_t> data;
  uint64_t length = 0;
  const uint8_t* payload = nullptr;

 protected:
  COpalResponse() = default;
};

// The answer to StartSession: the Session Manager's SyncSession call.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* buffer, uint64_t length);
  uint32_t status() const override { return call.method_status.status; }

  COpalCmdPayload call;
};

// The answer to an ordinary method call: a result list, EndOfData and a status list.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* buffer, uint64_t length);
  uint32_t status() const override { return method_status.status; }

  COpalList results;
  COpalMethodStatus method_status;
};

// The TPer session number of a SyncSession answer. Its required arguments are HostSessionID
// and SPSessionID, in that order; the number is the one beside our `host_session` (either
// order is accepted, so a TPer that picks the host's own number is read right). Named
// (optional) arguments are skipped. 0 when the answer names no session of ours.
// Throws std::runtime_error("Unsupported ATOM type!!!") for integers of 9 to 32 bytes.
uint32_t sync_session_tsn(const COpalSessionResp& response, uint32_t host_session);

}  // namespace zolva
