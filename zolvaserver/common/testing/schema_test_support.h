// Helpers shared by the schema tests: hex text for wire bytes, and a flat
// "Message.field=number:type" rendering of a file's descriptors.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

namespace zvapi_test {

// "0A 03 01 02 03" -> bytes; blanks are ignored.
std::string FromHex(const std::string& hex);
// bytes -> "0A 03 01 02 03" (upper case, one blank between bytes).
std::string ToHex(const std::string& bytes);

// Non-empty lines of a block of text, blanks at either end removed.
std::vector<std::string> Lines(const std::string& text);

// One line per field of every message of the file, nested messages included,
// map entries folded into their map field:
//   "PingRequest.seed=1:uint32", "PhysicalDriveListIDReply.pd_ids=1:repeated uint32",
//   "ZolvaConfig.pd_map=1:map<string,PhysicalDriveConfig>",
//   "ConfigEditRequest.led_conf=2:oneof value LedConfig", "Void=empty".
// Types of the file's own package are written without the package prefix.
std::vector<std::string> FieldTable(const google::protobuf::FileDescriptor* file);

// "Enum:NAME=0,NAME=1,..." per enumeration, in declaration order.
std::vector<std::string> EnumTable(const google::protobuf::FileDescriptor* file);

// Elements of `a` that `b` lacks, sorted.
std::vector<std::string> Missing(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace zvapi_test
