#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/ondisk/meta_header.h"

namespace zolva {

// Reads `size` bytes from the start of metadata region `region` (0 header, 1 configuration)
// into `buffer`; 0 or a negative errno-style number. The service passes the drive's guarded
// internal_read_metadata; the restore an adapter over the disk (meta_region_reader_at).
using MetaRegionReader = std::function<int(int region, void* buffer, size_t size)>;
// Reads `size` bytes at byte `offset` of a disk; 0 or a negative number.
using DiskByteReader = std::function<int(uint64_t offset, void* buffer, size_t size)>;

// A region reader for a metadata area that starts at byte `area_offset` of a disk.
MetaRegionReader meta_region_reader_at(uint64_t area_offset, DiskByteReader read);

// What reading one configuration copy found, in the order of the checks.
enum class CopyStatus {
  kValid,             // header and configuration read, checked and decoded
  kHeaderReadFailed,  // the header could not be read
  kBadMagic,          // no magic
  kBadVersion,        // current format, version not 1
  kBadHeaderCrc,      // header_crc is not the CRC-32 of bytes 0-63
  kUuidMismatch,      // the copy belongs to another configuration
  kConfigTooLarge,    // the claimed length exceeds the 2 MiB region (refused before reading)
  kConfigReadFailed,  // the configuration bytes could not be read
  kBadConfigCrc,      // current format, config_crc is not the CRC-32 of the bytes
  kParseFailed,       // the bytes are no ZolvaConfig
};

const char* copy_status_name(CopyStatus status);

// Which checks a reader applies: the service's start-up check and the tool's restore differ.
struct CopyReadRules {
  bool exact_magic = true;         // all 16 bytes; false: the 16 bytes contain the text
  bool check_version = true;       // current format: version must be 1
  bool legacy_format = true;       // legacy_len != 0: old format (length only, no checks)
  bool round_config_read = false;  // read the length rounded up to whole 4096-byte blocks
  // Both set: a foreign UUID is kUuidMismatch. A copy without a UUID (all zero, written for a
  // configuration that had none) is foreign to no configuration.
  std::optional<uint64_t> expected_uuid_low;
  std::optional<uint64_t> expected_uuid_high;
};

// The service's rules for a drive at start: exact magic, version, old format, the running UUID.
CopyReadRules service_copy_rules(uint64_t uuid_low, uint64_t uuid_high);
// The restore's rules: magic text contained, header CRC, whole-block read, config CRC; it
// knows no running UUID and no old format. A length above the region is refused as well.
CopyReadRules restore_copy_rules();

// The header step of a read.
struct CopyHeader {
  CopyStatus status = CopyStatus::kValid;  // kValid: go on with the configuration step
  int read_error = 0;                      // the reader's result when the read failed
  ZolvaMetaHeader header;
  uint32_t computed_header_crc = 0;
  bool legacy = false;      // old format (legacy_len not 0, and the rules read it)
  uint64_t config_len = 0;  // bytes of configuration to check: config_len or legacy_len
};

// One copy as read.
struct ConfigCopy {
  CopyStatus status = CopyStatus::kValid;
  int read_error = 0;
  ZolvaMetaHeader header;
  bool legacy = false;
  uint64_t config_len = 0;
  uint32_t computed_header_crc = 0;
  uint32_t computed_config_crc = 0;  // set once the configuration bytes were read
  std::string uuid_text;             // of the header's UUID (header read and magic found)
  zvapi::ZolvaConfig config;         // decoded when kValid
};

// Reads and checks the header (region 0).
CopyHeader read_copy_header(const MetaRegionReader& read, const CopyReadRules& rules);
// Reads, checks and decodes the configuration (region 1) behind a header that passed.
void read_copy_config(const MetaRegionReader& read, const CopyHeader& header,
                      const CopyReadRules& rules, ConfigCopy& out);
// Both steps. Logs nothing: the caller reports in its own words.
ConfigCopy read_config_copy(const MetaRegionReader& read, const CopyReadRules& rules);

}  // namespace zolva
