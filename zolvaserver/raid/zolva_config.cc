// The entry operations of the stored configuration: in-memory changes only, the caller saves.
#include "zolvaserver/raid/zolva_config.h"

#include <algorithm>

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/dg_geometry.h"
#include "zolvaserver/raid/object_identity.h"

namespace zolva {
namespace {

// Edits one in-memory protobuf message that holds three kinds of records: drives by id, drive
// groups by id with their virtual drives nested inside, and encryption keys by drive guid. New
// records take the lowest free id, are filled in a local entry and then put in the map. Group
// operations also refresh the member drives through update_pd, and a new drive entry picks up its
// key from the key section. Nothing here locks or saves, so the caller holds its lock around each
// call and saves afterwards.
constexpr uint64_t kAllOnes = ~0ull;
constexpr uint32_t kDgfInit = 0x2;
constexpr uint32_t kDgfSkipHeadStripe = 0x10000;

// Whether `text` is valid UTF-8 (what protobuf demands of a string field to parse it back).
bool valid_utf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and lead bytes from 0xF8 up end here.
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop below would read past
    // it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A4 starts as 0x03 and becomes 0xE4.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      // For example C0 80 decodes to 0 in two bytes, and ED A0 80 decodes to the surrogate 0xD800.
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// XOR with the same guid bytes undoes itself, so this one function both scrambles and restores.
// With an empty guid the key comes back unchanged, which also keeps the modulo below from dividing
// by zero.
std::string scramble_sed_key(const std::string& key, const std::string& guid) {
  std::string out = key;
  const size_t l = guid.size();
  if (l == 0) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    // For guid "abc" the indexes run 2, 1, 0, 2, so "pass" becomes the bytes 13 03 12 10 (hex).
    out[i] = static_cast<char>(out[i] ^ guid[l - 1 - (i % l)]);
  }
  return out;
}

// ---- drives ----

int32_t ZolvaConfig::add_pd(const std::string& guid, uint32_t kind, uint32_t flags,
                            PdAddRecord& record) {
  // An id given by the caller skips the search and replaces whatever entry that id had.
  auto& pds = *conf_.mutable_pd_map_v3();
  int32_t id = record.pd_id;
  if (id == -1) {
    // Preset to the error, so a search that finds no gap leaves -28 in place.
    id = -kEnospc;
    for (int32_t candidate = 0; candidate < kMaxPdCount; ++candidate) {
      if (!pds.contains(candidate)) {
        id = candidate;
        break;
      }
    }
    // Must precede make_pd_entry, which takes the id from the record. A record used again
    // therefore names the same id and does not ask for a new one.
    record.pd_id = id;
    if (id < 0) return id;
  }
  pds[id] = make_pd_entry(guid, kind, flags, record);
  return id;
}

zvapi::PhysicalDriveConfig ZolvaConfig::make_pd_entry(const std::string& guid, uint32_t kind,
                                                      uint32_t flags,
                                                      const PdAddRecord& record) const {
  zvapi::PhysicalDriveConfig entry;
  entry.set_uuid(record.uuid != 0 ? record.uuid : make_object_uuid(kPdUuidKind));
  entry.set_pd_id(record.pd_id);
  // The drive belongs to no group until update_pd copies a group id in.
  entry.set_dg_id(-1);
  entry.set_guid(guid);
  entry.set_flags(flags);
  entry.set_rebuild_pos(kAllOnes);
  entry.set_pd_type(static_cast<zvapi::PhysicalDriveType>(kind));
  entry.set_timeout_ms(record.timeout_ms);
  entry.set_restricted_nr_sects(record.restricted_nr_sects);
  // The entry holds the range 0 key in its restored, readable form, looked up once at this moment;
  // a key set later does not reach an existing entry.
  if (has_sed_key(guid, 0)) entry.set_sed_key(get_sed_key(guid, 0));
  return entry;
}

void ZolvaConfig::put_pd(const zvapi::PhysicalDriveConfig& entry) {
  (*conf_.mutable_pd_map_v3())[entry.pd_id()] = entry;
}

// Copies only the state that changes while a drive runs; guid, uuid, type, sector limit and key
// stay as they were.
void ZolvaConfig::update_pd(const PdRuntime& drive) {
  auto& entry = (*conf_.mutable_pd_map_v3())[drive.pd_id];
  entry.set_dg_id(drive.dg_id);
  entry.set_flags(drive.flags);
  entry.set_rebuild_pos(drive.rebuild_pos);
  entry.set_timeout_ms(drive.timeout_ms);
}

void ZolvaConfig::update_pd_slot(int32_t pd_id, uint64_t slot_addr) {
  auto& entry = (*conf_.mutable_pd_map_v3())[pd_id];
  // For 0x1F3B0201 this stores bdf 0x3B0201 and domain 0x1F.
  entry.set_backup_slot_bdf(static_cast<uint32_t>(slot_addr & 0xFFFFFF));
  entry.set_backup_slot_domain(static_cast<uint32_t>(slot_addr >> 24));
}

void ZolvaConfig::remove_pd(int32_t pd_id) {
  conf_.mutable_pd_map_v3()->erase(pd_id);
}

ErrnoResult ZolvaConfig::get_pd_guid(int32_t pd_id, std::string& guid) const {
  auto it = conf_.pd_map_v3().find(pd_id);
  // On failure `guid` is left as the caller passed it.
  if (it == conf_.pd_map_v3().end()) return -kEnoent;
  guid = it->second.guid();
  return 0;
}

// ---- drive groups ----

zvapi::DriveGroupConfig& ZolvaConfig::add_dg(int32_t mode, int32_t init_type,
                                             const std::vector<DgMemberInfo>& members) {
  auto& groups = *conf_.mutable_dg_map();
  // Gaps are filled first: with groups 0 and 2 present, the new one is 1.
  int32_t id = 0;
  while (groups.contains(id)) ++id;

  uint64_t min_sects = 0;
  bool any_hdd = false;
  for (size_t i = 0; i < members.size(); ++i) {
    // The first member seeds the minimum; starting from 0 would keep it at 0 for good.
    min_sects = i == 0 ? members[i].nr_sects : std::min(min_sects, members[i].nr_sects);
    any_hdd = any_hdd || members[i].is_hdd;
  }
  zvapi::DriveGroupConfig entry;
  entry.set_uuid(make_object_uuid(kDgUuidKind));
  entry.set_dg_id(id);
  entry.set_mode(static_cast<zvapi::DriveGroupMode>(mode));
  // When the geometry yields no size for this mode and member count, 0 is stored.
  entry.set_block_num(new_dg_block_num(mode, members.size(), min_sects).value_or(0));
  // A single hard disk among the members is enough for the low speed.
  entry.set_rebuild_speed(any_hdd ? zvapi::RBS_LOW : zvapi::RBS_HIGH);
  entry.set_init_type(static_cast<zvapi::DriveGroupInitType>(init_type));
  // RAID0 has no redundancy to bring in sync and a forced clean group skips that work, so both
  // start with the sync position at all ones. The other groups start at 0 with the init flag set.
  if (mode != zvapi::DGM_RAID0 && init_type != zvapi::DGIT_FORCE_CLEAN) {
    entry.set_flags(kDgfInit | kDgfSkipHeadStripe);
    entry.set_sync_pos(0);
  } else {
    entry.set_flags(kDgfSkipHeadStripe);
    entry.set_sync_pos(kAllOnes);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    (*entry.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i].guid;
    // Also creates the drive's entry when the map has none under the runtime's pd_id.
    update_pd(members[i].runtime);
  }
  auto& stored = groups[id];
  stored = std::move(entry);
  return stored;
}

// Flags, speed and sync position are overwritten whole, not merged. Positions beyond the end of
// group.members are left alone.
void ZolvaConfig::update_dg(const DgRuntime& group) {
  auto& entry = (*conf_.mutable_dg_map())[group.dg_id];
  entry.set_flags(group.flags);
  entry.set_rebuild_speed(static_cast<zvapi::RebuildSpeed>(group.rebuild_speed));
  entry.set_sync_pos(group.sync_pos);
  auto& positions = *entry.mutable_physical_drives_map();
  for (size_t i = 0; i < group.members.size(); ++i) {
    const auto& member = group.members[i];
    if (!member) continue;  // an absent drive keeps its position's guid
    positions[static_cast<int32_t>(i)] = member->first;
    update_pd(member->second);
  }
}

// The group's virtual drives go with it, being nested in its entry; the member drives' own entries
// are not touched.
void ZolvaConfig::remove_dg(int32_t dg_id) {
  conf_.mutable_dg_map()->erase(dg_id);
}

// ---- virtual drives ----

zvapi::VirtualDriveConfig& ZolvaConfig::add_vd(int32_t dg_id, uint64_t block_offset,
                                               uint64_t block_num, const VdNameHash& name_hash) {
  // Virtual drives live inside their group's entry, so their ids are unique only within that
  // group.
  auto& group = (*conf_.mutable_dg_map())[dg_id];
  auto& vds = *group.mutable_virtual_drives_map();
  int32_t vd = 0;
  while (vds.contains(vd)) ++vd;
  zvapi::VirtualDriveConfig entry;
  entry.set_uuid(make_object_uuid(kVdUuidKind));
  entry.set_dg_id(dg_id);
  entry.set_vd_id(vd);
  entry.set_block_offset(block_offset);
  entry.set_block_num(block_num);
  entry.set_model(kVdModel);
  // Needs the id chosen above, since the name is made from id and size. An empty function gives an
  // empty serial.
  std::string serial = name_hash ? name_hash(vd, block_num) : std::string();
  // Has to come before the next line, which moves the serial away.
  entry.set_nqn(std::string(kVdNqnPrefix) + kVdModel + serial);
  entry.set_serial(std::move(serial));
  entry.set_fw_rev(kVdFwRev);
  entry.set_cache_dg_vd_id(-1);
  auto& stored = vds[vd];
  stored = std::move(entry);
  return stored;
}

void ZolvaConfig::remove_vd(int32_t dg_id, int32_t vd_id) {
  (*conf_.mutable_dg_map())[dg_id].mutable_virtual_drives_map()->erase(vd_id);
}

void ZolvaConfig::set_vd_cache(int32_t dg_id, int32_t vd_id, int32_t cache_dg_id,
                               int32_t cache_vd_id, uint32_t exported) {
  auto& vd = (*(*conf_.mutable_dg_map())[dg_id].mutable_virtual_drives_map())[vd_id];
  // Group and drive share one number: cache group 2, drive 3 gives 2 * 65536 + 3 = 131075.
  vd.set_cache_dg_vd_id(cache_dg_id < 0 ? -1 : cache_dg_id * 65536 + cache_vd_id);
  vd.set_exported(exported != 0);
}

// ---- self-encrypting-drive keys ----

ErrnoResult ZolvaConfig::set_sed_key(const std::string& guid, uint32_t range,
                                     const std::string& key) {
  if (guid.empty()) return -kEinval;  // the scramble needs a guid to read backwards
  std::string stored = scramble_sed_key(key, guid);
  if (!valid_utf8(stored)) return -kEinval;  // a save could not be read back
  // Reached only after both checks, because mutable_sed_conf creates the section and a refused key
  // must not leave an empty one behind.
  auto& keys = *conf_.mutable_sed_conf()->mutable_key_map();
  (*keys[guid].mutable_range_key())[range] = std::move(stored);
  return 0;
}

std::string ZolvaConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  if (!has_sed_key(guid, 0)) return {};
  // The check above guarantees that the guid has an entry, which at() requires.
  const auto& ranges = conf_.sed_conf().key_map().at(guid).range_key();
  auto it = ranges.find(range);
  if (it == ranges.end()) return {};
  return scramble_sed_key(it->second, guid);
}

bool ZolvaConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  if (!conf_.has_sed_conf()) return false;
  const auto& keys = conf_.sed_conf().key_map();
  auto it = keys.find(guid);
  return it != keys.end() && it->second.range_key().contains(range);
}

void ZolvaConfig::delete_sed_key(const std::string& guid, uint32_t range) {
  // Returning here keeps a delete from creating an empty key section.
  if (!conf_.has_sed_conf()) return;
  auto& keys = *conf_.mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  // The guid's entry goes with its last key, so no empty entry stays behind.
  if (it->second.range_key().empty()) keys.erase(it);
}

// ---- LED ----

void ZolvaConfig::set_led_config(const zvapi::LedConfig& led) {
  *conf_.mutable_led_conf() = led;
}

}  // namespace zolva
