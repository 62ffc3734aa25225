// Test helper: writes one configuration copy, as the service lays it out, onto a disk image.
//
//   zolvactl_write_copy IMAGE CONFIG_JSON WRITE_TIME [MODE] [--expect FILE]
//
// CONFIG_JSON is a ZolvaConfig in protobuf's JSON form; the copy lies at the image size rounded
// down to 4096 bytes less 64 MiB (the header, then the configuration in whole 4096-byte blocks).
// MODE spoils the copy: "header-crc" (stored header CRC off by one), "config-crc" (one
// configuration byte changed after the CRC), "huge" (a length of 0xfffffff0 with a valid header
// CRC), "garbage" (bytes that are no ZolvaConfig, with valid CRCs), "no-magic". --expect writes
// the serialised configuration to FILE.
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/ondisk/meta_header.h"
#include "zolvaserver/ondisk/meta_layout.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zolvactl_write_copy IMAGE CONFIG_JSON WRITE_TIME [MODE] "
               "[--expect FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string image = argv[1];
  std::string mode, expect;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--expect" && i + 1 < argc) {
      expect = argv[++i];
    } else if (mode.empty()) {
      mode = a;
    } else {
      return Usage();
    }
  }
  zvapi::ZolvaConfig config;
  auto status = google::protobuf::util::JsonStringToMessage(argv[2], &config);
  if (!status.ok()) {
    std::fprintf(stderr, "bad configuration: %s\n", status.ToString().c_str());
    return 1;
  }
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);  // the key order the restore writes
    config.SerializeToCodedStream(&out);
  }
  if (mode == "garbage") bytes = std::string("\xff\xff\xff\xff garbage", 12);
  if (!expect.empty()) std::ofstream(expect, std::ios::binary) << bytes;

  auto header =
      zolva::build_meta_header(bytes, config.uuid_low(), config.uuid_high(), std::stoll(argv[3]));
  if (!header) {
    std::fprintf(stderr, "configuration too large\n");
    return 1;
  }
  if (mode == "header-crc") {
    zolva::ZolvaMetaHeader h = zolva::decode_meta_header(*header);
    h.header_crc += 1;
    *header = zolva::encode_meta_header(h);
  } else if (mode == "huge") {
    zolva::ZolvaMetaHeader h = zolva::decode_meta_header(*header);
    h.config_len = 0xfffffff0u;
    auto enc = zolva::encode_meta_header(h);
    h.header_crc = zolva::meta_header_crc(enc);
    *header = zolva::encode_meta_header(h);
  } else if (mode == "no-magic") {
    (*header)[0] = 'X';
  } else if (mode == "config-crc") {
    bytes[bytes.size() / 2] ^= 0x01;
  } else if (!mode.empty() && mode != "garbage") {
    return Usage();
  }

  int fd = ::open(image.c_str(), O_WRONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(image.c_str());
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size) / 4096 * 4096;
  if (size < zolva::kDiskMetaReserve + zolva::kMetaAreaSize) {
    std::fprintf(stderr, "image too small\n");
    return 1;
  }
  const uint64_t at = size - zolva::kDiskMetaReserve;
  std::string area(zolva::kMetaHeaderSize + (bytes.size() + 4095) / 4096 * 4096, '\0');
  std::memcpy(area.data(), header->data(), header->size());
  std::memcpy(area.data() + zolva::kMetaHeaderSize, bytes.data(), bytes.size());
  if (::pwrite(fd, area.data(), area.size(), static_cast<off_t>(at)) !=
      static_cast<ssize_t>(area.size())) {
    std::perror("pwrite");
    return 1;
  }
  ::close(fd);
  return 0;
}
