/*
 * Turns wire bytes and protobuf descriptors into plain text that can be compared line by line.
 * FieldTable hands each top-level message to AddMessage, which writes its fields and then descends
 * into nested messages; FieldType chooses the form of a field's type and BaseType supplies the
 * bare name. Missing compares two such tables, and calling it both ways round shows what is
 * lacking and what is extra. The functions share no state.
 */
#include "zolvaserver/common/testing/schema_test_support.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zvapi_test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  // Checked after blanks are dropped, so "0A 03" counts as four digits and gives two bytes; an odd
  // count would leave half a byte.
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // Unsigned, so that a byte such as 0xFF prints as "FF" and not as a sign-extended "FFFFFFFF".
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    auto last = line.find_last_not_of(" \t");
    out.push_back(line.substr(first, last - first + 1));
  }
  return out;
}

namespace {

std::string LocalName(const std::string& full_name, const std::string& package) {
  // The dot belongs to the prefix: in package zvapi, "zvapi.Void" becomes "Void" while "zvapiv2.X"
  // keeps its full name.
  const std::string prefix = package + ".";
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

std::string BaseType(const FieldDescriptor* f, const std::string& package) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return LocalName(f->message_type()->full_name(), package);
    case FieldDescriptor::TYPE_ENUM:
      return LocalName(f->enum_type()->full_name(), package);
    default:
      return f->type_name();
  }
}

std::string FieldType(const FieldDescriptor* f, const std::string& package) {
  // Must be tested before is_repeated(), which is also true for a map field because a map is a
  // repeated entry message.
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    return "map<" + BaseType(entry->map_key(), package) + "," +
           BaseType(entry->map_value(), package) + ">";
  }
  if (f->is_repeated()) return "repeated " + BaseType(f, package);
  // The "real" variant leaves out the synthetic oneof behind a proto3 optional field, so such a
  // field is shown with its plain type.
  if (f->real_containing_oneof() != nullptr) {
    return "oneof " + f->real_containing_oneof()->name() + " " + BaseType(f, package);
  }
  return BaseType(f, package);
}

void AddMessage(const Descriptor* m, const std::string& package, std::vector<std::string>& out) {
  const std::string name = LocalName(m->full_name(), package);
  // Without this line a message that has no fields would not appear in the table at all.
  if (m->field_count() == 0) out.push_back(name + "=empty");
  for (int i = 0; i < m->field_count(); ++i) {
    const FieldDescriptor* f = m->field(i);
    out.push_back(name + "." + f->name() + "=" + std::to_string(f->number()) + ":" +
                  FieldType(f, package));
  }
  for (int i = 0; i < m->nested_type_count(); ++i) {
    // Map entry types are generated by protobuf and already shown in their map field's type.
    if (!m->nested_type(i)->options().map_entry()) AddMessage(m->nested_type(i), package, out);
  }
}

}  // namespace

std::vector<std::string> FieldTable(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    AddMessage(file->message_type(i), file->package(), out);
  }
  return out;
}

std::vector<std::string> EnumTable(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const auto* e = file->enum_type(i);
    std::string line = e->name() + ":";
    for (int v = 0; v < e->value_count(); ++v) {
      if (v > 0) line += ',';
      line += e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Missing(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  // set_difference needs both ranges sorted; the lists are taken by value, so sorting leaves the
  // caller's order alone. Duplicates count: {x, x} against {x} gives one x.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace zvapi_test
