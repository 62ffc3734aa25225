/*
 * Reads one stored configuration copy in two steps, header first and then configuration, and
 * reports the first check that failed as a CopyStatus. Where the bytes come from is left to a
 * MetaRegionReader, and which checks apply to CopyReadRules, so start-up and restore share the
 * same code. The second step trusts the length found by the first, so it must run only on a header
 * whose status is kValid; read_config_copy keeps that order.
 */
#include "zolvaserver/ondisk/config_copy.h"

#include "zolvaserver/ondisk/config_uuid.h"
#include "zolvaserver/ondisk/meta_layout.h"

namespace zolva {

MetaRegionReader meta_region_reader_at(uint64_t area_offset, DiskByteReader read) {
  return [area_offset, read = std::move(read)](int region, void* buffer, size_t size) {
    // An unknown region or a size beyond the region fails before the disk is read, so a read
    // cannot run into the neighbouring region.
    const MetaRegion* r = meta_region(region);
    if (r == nullptr) return -22;
    if (size > r->size) return -132;
    return read(area_offset + r->offset, buffer, size);
  };
}

const char* copy_status_name(CopyStatus status) {
  switch (status) {
    case CopyStatus::kValid:
      return "valid";
    case CopyStatus::kHeaderReadFailed:
      return "header read failed";
    case CopyStatus::kBadMagic:
      return "no magic";
    case CopyStatus::kBadVersion:
      return "bad version";
    case CopyStatus::kBadHeaderCrc:
      return "header CRC mismatch";
    case CopyStatus::kUuidMismatch:
      return "UUID mismatch";
    case CopyStatus::kConfigTooLarge:
      return "config too large";
    case CopyStatus::kConfigReadFailed:
      return "config read failed";
    case CopyStatus::kBadConfigCrc:
      return "config CRC mismatch";
    case CopyStatus::kParseFailed:
      return "config does not decode";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new status lacks a name.
  return "unknown";
}

CopyReadRules service_copy_rules(uint64_t uuid_low, uint64_t uuid_high) {
  CopyReadRules rules;
  // A zero counts as set too: with 0/0 expected, a header carrying a non-zero UUID is a mismatch.
  rules.expected_uuid_low = uuid_low;
  rules.expected_uuid_high = uuid_high;
  return rules;
}

CopyReadRules restore_copy_rules() {
  CopyReadRules rules;
  rules.exact_magic = false;
  rules.check_version = false;
  rules.legacy_format = false;
  rules.round_config_read = true;
  return rules;
}

CopyHeader read_copy_header(const MetaRegionReader& read, const CopyReadRules& rules) {
  CopyHeader out;
  MetaHeaderBytes bytes{};
  int rc = read(kMetaHeaderRegion, bytes.data(), bytes.size());
  if (rc < 0) {
    out.status = CopyStatus::kHeaderReadFailed;
    out.read_error = rc;
    return out;
  }
  out.header = decode_meta_header(bytes);
  out.computed_header_crc = meta_header_crc(bytes);
  bool magic = rules.exact_magic ? meta_magic_exact(out.header) : meta_magic_contains(out.header);
  if (!magic) {
    out.status = CopyStatus::kBadMagic;
    return out;
  }
  // Leaves before the version, CRC and UUID checks, so an old-format copy is judged only by its
  // length and by whether it decodes.
  if (rules.legacy_format && out.header.legacy_len != 0) {
    out.legacy = true;
    out.config_len = out.header.legacy_len;
    return out;
  }
  // The first failing check decides: a copy with a wrong version and a wrong CRC reports
  // kBadVersion. config_len is filled in either way.
  if (rules.check_version && out.header.version != kMetaHeaderVersion) {
    out.status = CopyStatus::kBadVersion;
  } else if (out.computed_header_crc != out.header.header_crc) {
    out.status = CopyStatus::kBadHeaderCrc;
  } else if (rules.expected_uuid_low && rules.expected_uuid_high &&
             (out.header.uuid_high != 0 || out.header.uuid_low != 0) &&
             (out.header.uuid_high != *rules.expected_uuid_high ||
              out.header.uuid_low != *rules.expected_uuid_low)) {
    out.status = CopyStatus::kUuidMismatch;
  }
  out.config_len = out.header.config_len;
  return out;
}

void read_copy_config(const MetaRegionReader& read, const CopyHeader& header,
                      const CopyReadRules& rules, ConfigCopy& out) {
  out.status = CopyStatus::kValid;
  // Comes before the buffer is allocated, so a damaged 64-bit length cannot ask for a huge one.
  if (header.config_len > kMetaConfigRegionSize) {
    out.status = CopyStatus::kConfigTooLarge;
    return;
  }
  size_t len = static_cast<size_t>(header.config_len);
  // 5000 bytes become 8192, while 4096 stay 4096. The region is itself a whole number of blocks,
  // so rounding cannot pass its end.
  size_t to_read = rules.round_config_read ? (len + 4095) / 4096 * 4096 : len;
  std::string bytes(to_read, '\0');
  int rc = read(kMetaConfigRegion, bytes.data(), to_read);
  if (rc < 0) {
    out.status = CopyStatus::kConfigReadFailed;
    out.read_error = rc;
    return;
  }
  // The CRC and the parser must see only the configuration, not the padding read after it.
  bytes.resize(len);
  out.computed_config_crc = meta_crc32(bytes.data(), bytes.size());
  if (!header.legacy && out.computed_config_crc != header.header.config_crc) {
    out.status = CopyStatus::kBadConfigCrc;
    return;
  }
  if (!out.config.ParseFromString(bytes)) {
    // A failed parse can leave some fields filled in; clearing keeps a half-decoded configuration
    // from the caller.
    out.config.Clear();
    out.status = CopyStatus::kParseFailed;
  }
}

ConfigCopy read_config_copy(const MetaRegionReader& read, const CopyReadRules& rules) {
  CopyHeader header = read_copy_header(read, rules);
  ConfigCopy out;
  out.status = header.status;
  out.read_error = header.read_error;
  out.header = header.header;
  out.legacy = header.legacy;
  out.config_len = header.config_len;
  out.computed_header_crc = header.computed_header_crc;
  // Also set when a later check failed, so a caller can name the copy it rejects; after a CRC
  // mismatch the text may come from damaged bytes.
  if (header.status != CopyStatus::kHeaderReadFailed && header.status != CopyStatus::kBadMagic) {
    out.uuid_text = config_uuid_text(header.header.uuid_low, header.header.uuid_high);
  }
  if (header.status != CopyStatus::kValid) return out;
  read_copy_config(read, header, rules, out);
  return out;
}

}  // namespace zolva
