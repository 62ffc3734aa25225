#pragma once
// One exchange with one self-encrypting drive behind the kernel driver: Level 0 Discovery,
// a session to the Locking SP as Admin1, Set on the global locking range, EndSession.
// Made for one call of sed_query_locked or sed_unlock and destroyed after it; not shared
// between threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "zolvaserver/sed/opal_control_port.h"
#include "zolvaserver/sed/opal_invoker.h"

namespace zolva {

// How long an exchange waits for the drive's answer. After the send it waits `first_wait`,
// then receives; while the drive answers with an empty ComPacket (answer not ready) it
// receives again every `poll_interval` until `total_wait` has passed since the send, and then
// gives up with 1460 (ERROR_TIMEOUT).
struct OpalTiming {
  std::chrono::milliseconds first_wait{50};
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds total_wait{3000};
};

inline constexpr uint32_t kOpalHostSession = 257;
inline constexpr uint32_t kOpalTransferSize = 4096;
inline constexpr uint32_t kOpalDiscoverySize = 2048;

class CZolvaOpalDevice {
 public:
  CZolvaOpalDevice(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
                   OpalTiming timing = {});
  virtual ~CZolvaOpalDevice() = default;
  CZolvaOpalDevice(const CZolvaOpalDevice&) = delete;
  CZolvaOpalDevice& operator=(const CZolvaOpalDevice&) = delete;

  // Level 0 Discovery into the feature records; 0 or the transfer's Windows error.
  uint32_t opal_discovery0();
  // The base ComID of the highest SSC feature reported; 0 when none.
  uint16_t opal_base_comid() const;
  // True when an SSC feature was reported and the Locking feature has both LockingEnabled
  // and Locked set.
  bool opal_is_locked() const;

  // StartSession. 0 when the exchange went through (a refusal shows in `last_status`), else
  // the Windows error of the transfer, 1359 when no credential could be derived, or 1460
  // when no answer came in time. `tper_session_out` is the drive's session number when the
  // session was opened.
  uint32_t opal_start_session(uint32_t& tper_session_out, uint32_t host_session, int sp_index,
                              bool write, const char* password);
  // Opens a session, clears ReadLocked and WriteLocked of the global range and ends the
  // session: 0, 1380 (session refused), 1359 (Set refused), 1460 or a transfer error.
  uint32_t opal_unlock_global_range(const char* password);
  void opal_end_session(uint32_t host_session, uint32_t tper_session);

  uint32_t last_status = 0x3F;
  std::array<uint8_t, 12> tper_feature{};
  std::array<uint8_t, 12> locking_feature{};
  std::array<uint8_t, 28> geometry_feature{};
  std::array<uint8_t, 16> enterprise_feature{};
  std::array<uint8_t, 4> opal1_feature{};
  std::array<uint8_t, 12> single_user_feature{};
  std::array<uint8_t, 12> datastore_feature{};
  std::array<uint8_t, 16> opal2_feature{};
  uint16_t ssc_feature = 0;
  uint32_t instance = 0;
  std::unique_ptr<COpalInvoker> invoker;

 private:
  // Sends the 4096-byte buffer (wiped afterwards) and waits for the answer in it.
  uint32_t exchange(uint8_t* buffer);
  uint32_t await_answer(uint8_t* buffer, std::chrono::steady_clock::time_point sent);

  OpalTiming timing_;
};

}  // namespace zolva
