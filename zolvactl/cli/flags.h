// Flags of one command: long names written --name, one-letter shorthands
// written -n, typed values (bool, text, 32-bit integer, list of texts) and
// their help lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zolvactl::cli {

enum class FlagType { kBool, kString, kInt32, kStringList };

class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, std::string usage)
      : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {}

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }
  bool hidden() const { return hidden_; }
  Flag& set_hidden(bool hidden = true) {
    hidden_ = hidden;
    return *this;
  }
  // Whether the command line set it.
  bool changed() const { return changed_; }

  bool bool_value() const { return bool_; }
  const std::string& string_value() const { return string_; }
  int32_t int_value() const { return int_; }
  const std::vector<std::string>& list_value() const { return list_; }

  // Parses and stores one occurrence; the error text is the flag parser's
  // sentence (`invalid argument "x" for "-n, --numa-node" flag: ...`).
  struct SetResult {
    bool ok = true;
    bool bad_number = false;  // a failed number conversion
    std::string error;
  };
  SetResult Set(const std::string& text);
  // The flag as the help and the error texts name it: "-n, --numa-node" or "--name".
  std::string DisplayName() const;
  // The value's type word in the help ("string", "int32", "strings"; empty for bool).
  std::string TypeName() const;
  // The help's "(default ...)" part, or empty.
  std::string DefaultText() const;

  void SetDefault(bool v) { bool_ = v; }
  void SetDefault(std::string v) { string_ = std::move(v); }
  void SetDefault(int32_t v) { int_ = v; }
  void SetDefault(std::vector<std::string> v) { list_ = std::move(v); }
  // Back to the default of the definition (used between runs in tests).
  void Reset();
  // Called after every change of the value (Set, Reset) and once at once.
  void OnChange(std::function<void(const Flag&)> callback) {
    on_change_ = std::move(callback);
    on_change_(*this);
  }

 private:
  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string usage_;
  bool hidden_ = false;
  bool changed_ = false;
  bool bool_ = false;
  std::string string_;
  int32_t int_ = 0;
  std::vector<std::string> list_;
  bool default_bool_ = false;
  std::string default_string_;
  int32_t default_int_ = 0;
  std::vector<std::string> default_list_;
  bool defaults_taken_ = false;
  std::function<void(const Flag&)> on_change_;
  void take_defaults();
};

class FlagSet {
 public:
  Flag& Bool(const std::string& name, char shorthand, bool value, const std::string& usage);
  Flag& String(const std::string& name, char shorthand, const std::string& value,
               const std::string& usage);
  Flag& Int32(const std::string& name, char shorthand, int32_t value, const std::string& usage);
  Flag& StringList(const std::string& name, char shorthand, const std::string& usage);

  Flag* Lookup(const std::string& name) const;
  Flag* LookupShorthand(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The help lines of a list of flags, sorted by name, hidden ones left out:
// "  -n, --numa-node int32   Filter by numa node (default -1)".
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace zolvactl::cli
