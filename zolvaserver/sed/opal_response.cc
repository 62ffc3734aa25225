/*
 * Turns a receive buffer into a bounded private copy and decodes the drive's tokens from that
 * copy. Both response constructors call parse first, because it sets the payload pointer and the
 * length that bound the decoding.
 */
#include "zolvaserver/sed/opal_response.h"

#include <algorithm>

#include "zolvaserver/platform/byte_order.h"
#include "zolvaserver/sed/opal_command.h"

namespace zolva {

uint32_t COpalResponse::parse(const uint8_t* buffer, uint64_t received) {
  data.clear();
  // The Length field occupies bytes 16 to 19, so it is read only when 20 bytes arrived; the 64-bit
  // sum cannot wrap.
  const uint64_t claimed =
      buffer != nullptr && received >= 20 ? uint64_t{be32(buffer + 16)} + 20 : 0;
  length = std::min(claimed, received);
  data.assign(buffer, buffer + length);
  // Keep the views pointing at real bytes even when the copy is short.
  data.resize(std::max<uint64_t>(length, kOpalHeaderBytes), 0);
  // The views point into the vector's storage, so they are set only after its last resize.
  compacket = data.data();
  packet = data.data() + 20;
  subpacket = data.data() + 44;
  payload = data.data() + kOpalHeaderBytes;
  return kOpalHeaderBytes;
}

uint32_t COpalResponse::payload_length() const {
  return length > kOpalHeaderBytes ? static_cast<uint32_t>(length - kOpalHeaderBytes) : 0;
}

COpalSessionResp::COpalSessionResp(const uint8_t* buffer, uint64_t received) {
  parse(buffer, received);
  call.decode(payload, payload_length());
}

COpalMethodResp::COpalMethodResp(const uint8_t* buffer, uint64_t received) {
  parse(buffer, received);
  const uint32_t total = payload_length();
  const uint32_t n = results.decode(payload, total);
  // n is the offset just behind the result list, and is checked against total before payload[n] is
  // read.
  if (n != 0 && n < total && payload[n] == kTokenEndOfData) {
    method_status.decode(payload + n + 1, total - n - 1);
  } else {
    results.reset();
  }
}

uint32_t sync_session_tsn(const COpalSessionResp& response, uint32_t host_session) {
  std::vector<uint32_t> numbers;
  for (const auto& e : response.call.arguments.elements) {
    if (dynamic_cast<const COpalDataAtom*>(e.get()) == nullptr) continue;  // optional names
    numbers.push_back(atom_integer(*e));
    if (numbers.size() == 2) break;
  }
  if (numbers.size() < 2) return 0;
  if (numbers[0] == host_session) return numbers[1];
  if (numbers[1] == host_session) return numbers[0];
  return 0;
}

}  // namespace zolva
