/*
 * Turns command-line text into typed flag values and lays out their help lines. A flag set defines
 * each flag by storing its initial value and calling Reset, which records that value as the
 * default; Set then parses occurrences over it, and a later Reset brings the default back. Names
 * and shorthands are unique within a set, which looks them up by linear search. FlagUsages reads
 * the recorded defaults, so help text stays the same after parsing.
 */
#include "zolvactl/cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cli {

void Flag::take_defaults() {
  // The snapshot happens once. Without this guard, a default of -1 followed by Set("2") and
  // Set("3") would record 2 as the default.
  if (defaults_taken_) return;
  default_bool_ = bool_;
  default_string_ = string_;
  default_int_ = int_;
  default_list_ = list_;
  defaults_taken_ = true;
}

void Flag::Reset() {
  // On the first call this records the current value, so SetDefault must run before any Reset or
  // Set; a value given later is overwritten by the next Reset.
  take_defaults();
  bool_ = default_bool_;
  string_ = default_string_;
  int_ = default_int_;
  list_ = default_list_;
  changed_ = false;
  if (on_change_) on_change_(*this);
}

std::string Flag::DisplayName() const {
  return shorthand_ ? fmt::format("-{}, --{}", shorthand_, name_) : "--" + name_;
}

std::string Flag::TypeName() const {
  switch (type_) {
    case FlagType::kBool:
      return "";
    case FlagType::kString:
      return "string";
    case FlagType::kInt32:
      return "int32";
    case FlagType::kStringList:
      return "strings";
  }
  return "";
}

std::string Flag::DefaultText() const {
  // The definition's value (taken when the flag was defined), whatever the
  // command line set.
  switch (type_) {
    case FlagType::kBool:
      return default_bool_ ? " (default true)" : "";
    case FlagType::kString:
      return default_string_.empty() ? "" : fmt::format(" (default \"{}\")", default_string_);
    case FlagType::kInt32:
      // Zero values count as no default and print nothing, while -1 gives " (default -1)".
      return default_int_ == 0 ? "" : fmt::format(" (default {})", default_int_);
    case FlagType::kStringList:
      return default_list_.empty() ? "" : fmt::format(" (default [{}])", Join(default_list_, ","));
  }
  return "";
}

// A parse failure returns before the value, the changed mark or the callback is touched, so the
// flag keeps its earlier state.
Flag::SetResult Flag::Set(const std::string& text) {
  take_defaults();
  auto invalid = [&](const Error& err, bool number) {
    return SetResult{false, number,
                     fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", text, DisplayName(),
                                 err.message())};
  };
  switch (type_) {
    case FlagType::kBool: {
      auto parsed = ParseBool(text);
      if (parsed.err) return invalid(parsed.err, false);
      bool_ = parsed.value;
      break;
    }
    case FlagType::kString:
      string_ = text;
      break;
    case FlagType::kInt32: {
      auto parsed = ParseInt(text, 32);
      if (parsed.err) return invalid(parsed.err, true);
      int_ = int32_t(parsed.value);
      break;
    }
    case FlagType::kStringList: {
      // The first occurrence replaces the default; later ones append.
      if (!changed_) list_.clear();
      // Empty text adds no item, yet on a first occurrence it still clears the default. Otherwise
      // "a,b" and then "c" give a, b, c.
      if (!text.empty()) {
        for (auto& item : Split(text, ",")) list_.push_back(item);
      }
      break;
    }
  }
  changed_ = true;
  if (on_change_) on_change_(*this);
  return {};
}

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
  if (Lookup(flag->name()) || (flag->shorthand() && LookupShorthand(flag->shorthand()))) {
    throw std::logic_error("flag defined twice: " + flag->name());
  }
  flags_.push_back(std::move(flag));
  // Each flag has its own heap allocation, so this reference stays valid when the vector grows.
  return *flags_.back();
}

Flag& FlagSet::Bool(const std::string& name, char shorthand, bool value, const std::string& usage) {
  auto& f = add(std::make_unique<Flag>(name, shorthand, FlagType::kBool, usage));
  f.SetDefault(value);
  f.Reset();
  return f;
}

Flag& FlagSet::String(const std::string& name, char shorthand, const std::string& value,
                      const std::string& usage) {
  auto& f = add(std::make_unique<Flag>(name, shorthand, FlagType::kString, usage));
  f.SetDefault(value);
  f.Reset();
  return f;
}

Flag& FlagSet::Int32(const std::string& name, char shorthand, int32_t value,
                     const std::string& usage) {
  auto& f = add(std::make_unique<Flag>(name, shorthand, FlagType::kInt32, usage));
  f.SetDefault(value);
  f.Reset();
  return f;
}

Flag& FlagSet::StringList(const std::string& name, char shorthand, const std::string& usage) {
  auto& f = add(std::make_unique<Flag>(name, shorthand, FlagType::kStringList, usage));
  // With no SetDefault call, the recorded default is the empty list.
  f.Reset();
  return f;
}

Flag* FlagSet::Lookup(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& f : flags_) {
    // Zero means no shorthand; without the first test it would match any flag lacking one.
    if (shorthand && f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::string FlagUsages(std::vector<const Flag*> flags) {
  // Works on the by-value copy, and drops hidden flags first so that they don't widen the column.
  flags.erase(std::remove_if(flags.begin(), flags.end(), [](const Flag* f) { return f->hidden(); }),
              flags.end());
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefixes are eight characters up to the name, so long names line up with or without a
    // shorthand.
    std::string left = f->shorthand() ? fmt::format("  -{}, --{}", f->shorthand(), f->name())
                                      : fmt::format("      --{}", f->name());
    if (!f->TypeName().empty()) left += " " + f->TypeName();
    width = std::max(width, left.size());
    lines.emplace_back(left, f->usage() + f->DefaultText());
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    // Pads to the widest left part: beside "  -n, --numa-node int32" (23), "      --all" (11) gets
    // 12 spaces, then the 3-space gap.
    out += left + std::string(width - left.size(), ' ') + "   " + right + "\n";
  }
  return out;
}

}  // namespace zolvactl::cli
