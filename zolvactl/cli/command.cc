/*
 * Answers name, flag and text queries on one command by walking the tree: down through children_,
 * which it owns, and up through parent_. Flag lookups try the command's own sets, then the help
 * flag, then the ancestors' persistent sets, and the typed reads and usage texts rest on that
 * order. Values live in the Flag objects, so a persistent flag set through a leaf reads the same
 * from the root until ResetFlags restores it. Add links the nodes and must come before any query
 * that depends on a parent.
 */
#include "zolvactl/cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "zolvactl/utils/text.h"

namespace zolvactl::cli {

// The body reads the name through def_, which is already filled; the parameter def has been moved
// from by then.
Command::Command(CommandSpec def) : def_(std::move(def)) {
  help_flag_ = std::make_unique<Flag>("help", 'h', FlagType::kBool, "help for " + name());
  help_flag_->Reset();
}

// Without a blank, find gives npos and substr keeps the whole string; "leaf <ID>" gives "leaf".
std::string Command::name() const {
  size_t blank = def_.use.find(' ');
  return def_.use.substr(0, blank);
}

bool Command::HasNameOrAlias(const std::string& word) const {
  if (word == name()) return true;
  return std::find(def_.aliases.begin(), def_.aliases.end(), word) != def_.aliases.end();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Only names are compared here, not aliases. A duplicate throws before anything is linked, so the
// tree stays as it was. The returned reference survives later additions because the vector holds
// pointers.
Command& Command::Add(std::unique_ptr<Command> child) {
  for (const auto& c : children_) {
    if (c->name() == child->name()) throw std::logic_error("command added twice: " + c->name());
  }
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindChild(const std::string& word) const {
  for (const auto& c : children_) {
    if (c->HasNameOrAlias(word)) return c.get();
  }
  return nullptr;
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return !c->hidden(); });
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + name() : name();
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.all()) out.push_back(f.get());
  for (const auto& f : persistent_flags_.all()) out.push_back(f.get());
  out.push_back(help_flag_.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.all()) {
      // A flag is listed only when a lookup from this command reaches that very object, so a local
      // or nearer flag of the same name hides the ancestor's.
      bool shadowed = LookupFlag(f->name()) != f.get();
      if (!shadowed) out.push_back(f.get());
    }
  }
  return out;
}

Flag* Command::LookupFlag(const std::string& name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = persistent_flags_.Lookup(name)) return f;
  // The help flag comes before the ancestors, so no inherited flag can replace it, while a flag in
  // the command's own sets can.
  if (name == help_flag_->name()) return help_flag_.get();
  for (const Command* c = parent_; c; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

// Letters resolve apart from long names: a nearer flag may take an ancestor's letter while the
// ancestor's long name still reaches the ancestor's flag.
Flag* Command::LookupShorthand(char shorthand) const {
  if (Flag* f = flags_.LookupShorthand(shorthand)) return f;
  if (Flag* f = persistent_flags_.LookupShorthand(shorthand)) return f;
  if (shorthand == help_flag_->shorthand()) return help_flag_.get();
  for (const Command* c = parent_; c; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.LookupShorthand(shorthand)) return f;
  }
  return nullptr;
}

namespace {
const Flag& must(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f) throw std::logic_error("no flag " + name + " on " + cmd.CommandPath());
  return *f;
}
}  // namespace

bool Command::GetBool(const std::string& name) const {
  return must(*this, name).bool_value();
}
const std::string& Command::GetString(const std::string& name) const {
  return must(*this, name).string_value();
}
int32_t Command::GetInt32(const std::string& name) const {
  return must(*this, name).int_value();
}
const std::vector<std::string>& Command::GetStringList(const std::string& name) const {
  return must(*this, name).list_value();
}
bool Command::Changed(const std::string& name) const {
  return must(*this, name).changed();
}

// Reaches this command and everything below it, not the flags inherited from above; call it on the
// root to reset the whole tree.
void Command::ResetFlags() {
  for (const auto& f : flags_.all()) f->Reset();
  for (const auto& f : persistent_flags_.all()) f->Reset();
  help_flag_->Reset();
  for (const auto& c : children_) c->ResetFlags();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + def_.use : def_.use;
  bool has_flags = false;
  for (const Flag* f : LocalFlags()) has_flags = has_flags || !f->hidden();
  for (const Flag* f : InheritedFlags()) has_flags = has_flags || !f->hidden();
  if (has_flags && !def_.disable_flags_in_use_line && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableChildren()) out += "\n  " + CommandPath() + " [command]";
  if (!def_.aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const auto& a : def_.aliases) out += ", " + a;
  }
  if (!def_.example.empty()) out += "\n\nExamples:\n" + def_.example;
  if (HasAvailableChildren()) {
    size_t width = 0;
    for (const auto& c : children_) {
      // Hidden names must stay out of both loops. A hidden name longer than width would make the
      // unsigned subtraction below wrap. With "list" and "pd" the width is 4, so "pd" gets 3
      // spaces.
      if (!c->hidden()) width = std::max(width, c->name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto& c : children_) {
      if (c->hidden()) continue;
      out +=
          "\n  " + c->name() + std::string(width - c->name().size() + 1, ' ') + c->def().short_text;
    }
  }
  std::string local = FlagUsages(LocalFlags());
  // The flag list ends in a newline, which is cut here because the next section brings its own
  // line breaks.
  if (!local.empty()) out += "\n\nFlags:\n" + local.substr(0, local.size() - 1);
  std::string inherited = FlagUsages(InheritedFlags());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + inherited.substr(0, inherited.size() - 1);
  if (HasAvailableChildren()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string text = TrimSpace(def_.long_text.empty() ? def_.short_text : def_.long_text);
  return text.empty() ? UsageString() : text + "\n\n" + UsageString();
}

}  // namespace zolvactl::cli
