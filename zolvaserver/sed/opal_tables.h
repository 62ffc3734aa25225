#pragma once
// The fixed tables of object UIDs and method UIDs that commands name by index. Filled during
// static initialisation and only read afterwards, so any thread may look entries up.

#include <map>
#include <span>

#include "zolvaserver/sed/opal_data.h"

namespace zolva {

// Indices used by the commands of this client.
inline constexpr int kUidSmuid = 0;
inline constexpr int kUidLockingSp = 3;
inline constexpr int kUidAdmin1 = 7;
inline constexpr int kUidLockingGlobalRange = 13;
inline constexpr int kMethodStartSession = 1;
inline constexpr int kMethodSet = 12;

extern const std::map<int, OpalUid> opal_uid_table;     // 35 entries
extern const std::map<int, OpalUid> opal_method_table;  // 16 entries

// A view of the 8 bytes of an entry; empty for an index the table does not hold.
std::span<const uint8_t> opal_uid(int index);
std::span<const uint8_t> opal_method(int index);

}  // namespace zolva
