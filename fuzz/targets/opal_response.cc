// A self-encrypting drive's answers: the input is a ComPacket as a security receive returns it,
// read as a StartSession answer (with the TPer session number taken from it), as a method answer,
// and as a Level 0 Discovery reply through the device's own transport (a port that answers the
// receive with the input).
#include "zolvaserver/sed/opal_response.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/sed/opal_device.h"
#include "zolvaserver/sed/opal_transfer_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    zolva::COpalSessionResp session(data, size);
    session.status();
    try {
      zolva::sync_session_tsn(session, zolva::kOpalHostSession);
    } catch (const std::runtime_error&) {
      // Integers of 9 to 32 bytes: refused as the caller expects.
    }
  }
  {
    zolva::COpalMethodResp method(data, size);
    method.status();
    method.payload_length();
  }
  auto port = std::make_shared<zolva::FunctionControlPort>([&](uint32_t code, const void*, uint32_t,
                                                               void* out, uint32_t out_length,
                                                               uint32_t* returned) -> uint32_t {
    if (code != zolva::IOCTL_OPAL_RECV || !out) return 1;  // ERROR_INVALID_FUNCTION
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, out_length));
    std::memcpy(out, data, n);
    if (returned) *returned = n;
    return 0;
  });
  zolva::CZolvaOpalDevice device(port, 0, zolva::OpalTiming{{}, {}, {}});
  if (device.opal_discovery0() == 0) {
    device.opal_base_comid();
    device.opal_is_locked();
  }
  return 0;
}
