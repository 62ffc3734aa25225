// zolva-simhost: creates and drives a simulated machine.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simhost/bmc/bmc.h"
#include "simhost/gpu/config.h"
#include "simhost/kdriver/config.h"
#include "simhost/kdriver/driver.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/init.h"
#include "simhost/machine/live_mark.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/settings.h"
#include "simhost/tool/gpu_cmd.h"
#include "simhost/tool/show.h"
#include "simhost/tool/size_arg.h"

namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: zolva-simhost <command> [arguments]\n"
    "\n"
    "  init DIR [--nvme N] [--nvme-size BYTES] [--scsi N] [--scsi-size BYTES]\n"
    "       [--scsi-backing PATH]... [--from FILE]\n"
    "                          create a machine ready for service in DIR\n"
    "  show [--json]           describe the machine\n"
    "  journal [--follow]      print the journal of device-level calls\n"
    "  reboot                  restart the machine (completes pending switches); refused while\n"
    "                          a program (the service) has its kernel driver open\n"
    "  set KEY=VALUE...        change host.json, state.json or a registry value\n"
    "  fault add POINT (--error N | --hresult 0xH) [--count N] [--skip N] [--match GLOB]\n"
    "  fault clear [POINT]     remove the faults of POINT, or all\n"
    "  fault list              list the faults still to give\n"
    "  hotplug DEV             a removed disk arrives again (disk id, controller name, number or "
    "path)\n"
    "  hotremove DEV           surprise removal of a disk\n"
    "  reseat DEV              a present disk arrives again (pulled and put back unseen)\n"
    "  driver-event CODE NQN   the kernel driver's custom event (0 added, 1 removed, 2 reset, 3 "
    "error)\n"
    "  gpu ...                 requests to the running service's GPU kernels ('gpu help')\n"
    "\n"
    "Every command but init works on the machine in $ZOLVA_SIMHOST (default "
    "/var/lib/zolva/simhost),\n"
    "or in the folder given with --machine DIR before the command.\n";

// A mistake in the command line. main answers it with the usage text and exit code 2, where other
// exceptions give only their message and 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options after the command: "--name value" pairs and positional words.
struct Args {
  // Options and flags are stored under their full names with the leading dashes. Options keep
  // their order and their repeats, which --scsi-backing needs.
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;
};

// Splits the words by two lists: names that take a value and names that do not. A name in neither
// list is an error, and so is a flag given a value, such as "--json=1".
Args parse(const std::vector<std::string>& argv, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // Words with a single dash, and "--" itself, count as positional. A value such as "-1" can
    // therefore follow an option as its own word.
    if (w.rfind("--", 0) != 0 || w == "--") {
      a.words.push_back(w);
      continue;
    }
    std::string name = w, value;
    bool inline_value = false;
    if (size_t eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      inline_value = true;
    }
    if (std::find(flags.begin(), flags.end(), name) != flags.end() && !inline_value) {
      a.flags.push_back(name);
    } else if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
      if (!inline_value) {
        if (i + 1 >= argv.size()) throw UsageError(fmt::format("{} needs a value", name));
        // The next word is taken whatever it looks like, so "--match --skip" makes "--skip" the
        // value of --match.
        value = argv[++i];
      }
      a.options.emplace_back(name, value);
    } else {
      throw UsageError(fmt::format("unknown option {}", name));
    }
  }
  return a;
}

// The last of several equal options wins. The result points into `a` and is valid only as long as
// `a` lives; nullptr means not given, which differs from an empty value as in "--from=".
const std::string* option(const Args& a, const std::string& name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : a.options)
    if (n == name) found = &v;
  return found;
}

bool flag(const Args& a, const std::string& name) {
  return std::find(a.flags.begin(), a.flags.end(), name) != a.flags.end();
}

// The tests run from left to right, and stoull is reached only with one to six digits, so it can
// neither throw nor overflow. With a max of 64, "64" passes while "65", "-1" and "" are refused.
uint32_t count_arg(const std::string& name, const std::string& text, uint32_t max) {
  uint64_t n = 0;
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos || (n = std::stoull(text)) > max)
    throw UsageError(fmt::format("{} must be a number from 0 to {}, not '{}'", name, max, text));
  return static_cast<uint32_t>(n);
}

// The event texts the build makes beside this program (build/<dir>/share/l10n/en-us.json for
// build/<dir>/bin/zolva-simhost), so that a machine made here words listed events as the one of
// `make run` does; empty when there are none.
std::string built_event_texts() {
  namespace fs = std::filesystem;
  // The error_code forms keep a missing link or file from throwing: the texts are optional, and
  // init goes on without them.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path texts = self.parent_path().parent_path() / "share" / "l10n" / "en-us.json";
  return fs::is_regular_file(texts, ec) ? texts.string() : std::string();
}

// Collects the whole InitOptions before init_machine is called, so a bad option or an unreadable
// --from file stops the command before it has begun to make the machine.
int cmd_init(const std::vector<std::string>& argv) {
  Args a = parse(
      argv, {"--nvme", "--nvme-size", "--scsi", "--scsi-size", "--scsi-backing", "--from"}, {});
  if (a.words.size() != 1) throw UsageError("init takes one folder");
  simhost::InitOptions o;
  // The comma joins two assignments under one `if`. The separate "given" mark lets init_machine
  // tell an explicit number, even 0, from the default.
  if (auto v = option(a, "--nvme")) o.nvme_count = count_arg("--nvme", *v, 64), o.nvme_given = true;
  if (auto v = option(a, "--scsi")) o.scsi_count = count_arg("--scsi", *v, 64), o.scsi_given = true;
  // Walks all options where option() would return only the last, because each --scsi-backing adds
  // one path, in the order given.
  for (const auto& [name, value] : a.options) {
    if (name != "--scsi-backing") continue;
    if (value.empty() || value[0] != '/')
      throw UsageError(fmt::format("--scsi-backing wants an absolute path, not '{}'", value));
    o.scsi_backings.push_back(value);
  }
  // parse_size reports bad text as invalid_argument. Turned into UsageError here, it gives exit
  // code 2 and the usage text.
  try {
    if (auto v = option(a, "--nvme-size"))
      o.nvme_size = simhost::tool::parse_size("--nvme-size", *v, 128ull << 20, 4096);
    if (auto v = option(a, "--scsi-size"))
      o.scsi_size = simhost::tool::parse_size("--scsi-size", *v, 1ull << 20, 512);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (auto v = option(a, "--from")) {
    std::ifstream in(*v, std::ios::binary);
    if (!in)
      throw simhost::MachineError(fmt::format("cannot read {}: {}", *v, std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions switched off, the parser marks a failure by returning a discarded value,
    // which has to be tested before the document is used.
    json doc = json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) throw simhost::MachineError(fmt::format("{} is not valid JSON", *v));
    o.from = doc;
  }
  o.l10n_file = built_event_texts();
  simhost::init_machine(a.words[0], o);
  std::cout << "initialised simulated machine in " << a.words[0] << "\n";
  if (!o.l10n_file.empty()) std::cout << "installed the event texts of " << o.l10n_file << "\n";
  return 0;
}

int cmd_show(const std::string& root, const std::vector<std::string>& argv) {
  Args a = parse(argv, {}, {"--json"});
  if (!a.words.empty()) throw UsageError("show takes no arguments");
  auto m = simhost::Machine::open(root);
  // The JSON form gives the stored host and state documents as they are; the plain form is the
  // text that describe builds.
  if (flag(a, "--json")) {
    std::cout
        << json{{"root", m->root()}, {"host", m->host().raw}, {"state", m->state().read()}}.dump(2)
        << "\n";
  } else {
    std::cout << simhost::tool::describe(*m);
  }
  return 0;
}

// Set by the signal handlers and polled once per round by cmd_journal. A volatile sig_atomic_t is
// a type a handler may write without undefined behaviour.
volatile std::sig_atomic_t stop_following = 0;

// Prints the journal to its end and, with --follow, goes on polling for new lines and for a new
// file under the same path until SIGINT or SIGTERM. Without --follow the loop runs once.
int cmd_journal(const std::string& root, const std::vector<std::string>& argv) {
  Args a = parse(argv, {}, {"--follow"});
  if (!a.words.empty()) throw UsageError("journal takes no arguments");
  auto m = simhost::Machine::open(root);
  const std::string path = m->journal().path();
  // The inode number tells whether the path still names the file being read. 0 stands for a failed
  // stat, as when a rotation has moved the old file away and the new one is not there yet; the
  // loop then keeps its present stream.
  auto inode_of = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ino_t reading = inode_of();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw simhost::MachineError(fmt::format("cannot read {}", path));
  const bool follow = flag(a, "--follow");
  if (follow) {
    // Handlers are set only when following, so that an interrupt ends the loop normally with the
    // last text printed and exit code 0. Otherwise the signals keep their usual effect.
    std::signal(SIGINT, [](int) { stop_following = 1; });
    std::signal(SIGTERM, [](int) { stop_following = 1; });
  }
  std::string line, partial;
  for (;;) {
    while (std::getline(in, line)) {
      // getline also succeeds on a last line without a newline, and then sets eof. That piece is
      // kept: if "abc" is read now and "def" with its newline later, one line "abcdef" is printed.
      if (in.eof()) {  // a line still being written
        partial += line;
        break;
      }
      std::cout << partial << line << "\n";
      partial.clear();
    }
    // Flushed each round so that a reader at the other end of a pipe sees new lines while the
    // program sleeps.
    std::cout.flush();
    if (!follow || stop_following) break;
    // Reaching the end leaves eof and fail bits set, and getline would refuse to read again.
    // Clearing them lets it go on from the same position.
    in.clear();
    // The journal was rotated (its end is read above): follow the new file.
    if (const ino_t now = inode_of(); now != 0 && now != reading) {
      in = std::ifstream(path, std::ios::binary);
      reading = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Shows a last line that never got its newline, whether the command read once or was stopped
  // while following.
  if (!partial.empty()) std::cout << partial << "\n";
  return 0;
}

// Opens the machine before it looks at the subcommand's own words, so without a machine the error
// about opening it comes first.
int cmd_fault(const std::string& root, const std::vector<std::string>& argv) {
  if (argv.empty()) throw UsageError("fault needs add, clear or list");
  const std::string sub = argv[0];
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  auto m = simhost::Machine::open(root);
  if (sub == "add") {
    Args a = parse(rest, {"--error", "--hresult", "--count", "--skip", "--match"}, {});
    if (a.words.size() != 1) throw UsageError("fault add takes one point");
    json f = {{"point", a.words[0]}};
    // Wraps the text as a JSON string and parses nothing; the reading of these values is left to
    // Fault::from_json.
    auto number = [](const std::string& t) { return json(t); };
    if (auto v = option(a, "--error")) f["error"] = number(*v);
    if (auto v = option(a, "--hresult")) f["hresult"] = number(*v);
    if (auto v = option(a, "--count")) f["count"] = *v == "-1" ? json(-1) : number(*v);
    if (auto v = option(a, "--skip")) f["skip"] = number(*v);
    if (auto v = option(a, "--match")) f["match"] = *v;
    simhost::Fault fault;
    // The members come from the command line here, so an error that from_json words for a host
    // file is turned into a usage error.
    try {
      fault = simhost::Fault::from_json(f, "fault");
    } catch (const simhost::HostConfigError& e) {
      std::string why = e.what();
      throw UsageError(why.substr(why.find("member")));
    }
    simhost::add_fault(m->state(), fault);
    // Prints the fault as parsed, not the words typed, so the user sees what was stored.
    std::cout << "added " << fault.to_json().dump() << "\n";
  } else if (sub == "clear") {
    if (rest.size() > 1) throw UsageError("fault clear takes at most one point");
    size_t n = simhost::clear_faults(m->state(), rest.empty() ? "" : rest[0]);
    std::cout << "cleared " << n << (n == 1 ? " fault\n" : " faults\n");
  } else if (sub == "list") {
    if (!rest.empty()) throw UsageError("fault list takes no arguments");
    auto faults = simhost::list_faults(m->state());
    if (faults.empty()) std::cout << "no faults\n";
    for (const auto& f : faults) std::cout << f.to_json().dump() << "\n";
  } else {
    throw UsageError(fmt::format("unknown fault command '{}'", sub));
  }
  return 0;
}

// Picks the machine folder, then hands the remaining words to one command and returns its exit
// code. Failures are either thrown for main to print or, when a well-formed command meets the
// wrong machine state, printed here with a return of 1.
int run(std::vector<std::string> argv) {
  std::string root = simhost::Machine::selected_root();
  // Recognised only as the first word. The folder and the option are both removed, so that the
  // command name is at the front again for the code below.
  if (argv.size() >= 2 && argv[0] == "--machine") {
    root = argv[1];
    argv.erase(argv.begin(), argv.begin() + 2);
  }
  if (argv.empty()) throw UsageError("no command given");
  const std::string cmd = argv[0];
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // init gets no root: it makes its machine in the folder named by its own argument, so --machine
  // has no effect on it.
  if (cmd == "init") return cmd_init(rest);
  if (cmd == "show") return cmd_show(root, rest);
  if (cmd == "journal") return cmd_journal(root, rest);
  if (cmd == "fault") return cmd_fault(root, rest);
  if (cmd == "gpu") {
    // Answered here because it needs no machine and run_gpu_command knows no `help` command.
    if (rest.size() == 1 && (rest[0] == "help" || rest[0] == "--help")) {
      std::cout << "usage: zolva-simhost gpu <command> [arguments]\n\n" << simhost::tool::kGpuUsage;
      return 0;
    }
    // This function catches its own exceptions and prints the gpu usage, so its mistakes do not
    // reach main and its longer usage text.
    return simhost::tool::run_gpu_command(root, rest);
  }
  if (cmd == "reboot") {
    if (!rest.empty()) throw UsageError("reboot takes no arguments");
    // A reboot takes the kernel driver's ids and virtual-drive disks away: never under a
    // program that has the driver open (it holds a live mark in run/ for as long as it does).
    std::vector<unsigned long> users;
    // strtoul takes the leading digits of each mark as the process id and stops at the first other
    // character.
    for (const auto& token : simhost::living_marks(*simhost::Machine::open(root)))
      users.push_back(std::strtoul(token.c_str(), nullptr, 10));
    if (!users.empty()) {
      std::cerr << fmt::format(
          "zolva-simhost: reboot: the kernel driver is open in process {} (the service is "
          "running?): stop it first; a reboot would take its drives and virtual drives away\n",
          fmt::join(users, ", "));
      return 1;
    }
    // The check above has to come first, and the power cycle after it works on a machine opened
    // anew, so that it sees the state the reboot left.
    simhost::reboot_machine(root);
    // Self-encrypting drives lose power with the machine and come back locked.
    simhost::kdriver::opal_power_cycle(simhost::Machine::open(root));
    std::cout << "rebooted\n";
    return 0;
  }
  if (cmd == "hotplug" || cmd == "hotremove") {
    if (rest.size() != 1) throw UsageError(cmd + " needs one DEV");
    auto m = simhost::Machine::open(root);
    // System disks are tried first. Only when none matches is the name looked up among the
    // controllers held by the kernel driver, so one command covers both kinds of device.
    bool done =
        cmd == "hotplug" ? simhost::hot_plug(*m, rest[0]) : simhost::hot_remove(*m, rest[0]);
    // A controller on the product driver has no disk of the system: it leaves or comes back
    // to the kernel driver, which says so with its event (1 removed, 0 added).
    if (!done && (cmd == "hotplug" ? simhost::hot_plug_controller(*m, rest[0])
                                   : simhost::hot_remove_controller(*m, rest[0]))) {
      const auto c = simhost::find_nvme_controller(*m, rest[0]);
      // The event names the controller by an NQN that controller_nqn makes from its configuration
      // and identity fields.
      simhost::kdriver::post_driver_event(
          *m, cmd == "hotplug" ? 0 : 1,
          simhost::kdriver::controller_nqn(c->config.subnqn, c->config.version, c->config.vendor_id,
                                           c->config.subsystem_vendor_id, c->config.serial,
                                           c->config.model));
      done = true;
    }
    // The command was well formed but found no matching device, so it returns 1 without the usage
    // text.
    if (!done) {
      std::cerr << "zolva-simhost: " << cmd << ": no " << (cmd == "hotplug" ? "removed" : "present")
                << " disk '" << rest[0] << "'\n";
      return 1;
    }
    std::cout << (cmd == "hotplug" ? "arrived " : "removed ") << rest[0] << "\n";
    return 0;
  }
  if (cmd == "reseat") {
    if (rest.size() != 1) throw UsageError("reseat needs one DEV");
    if (!simhost::reseat(*simhost::Machine::open(root), rest[0])) {
      std::cerr << "zolva-simhost: reseat: no present disk '" << rest[0] << "'\n";
      return 1;
    }
    std::cout << "arrived " << rest[0] << "\n";
    return 0;
  }
  if (cmd == "driver-event") {
    if (rest.size() != 2) throw UsageError("driver-event needs CODE NQN");
    const uint32_t code = count_arg("CODE", rest[0], 0xFFFFFFFF);
    // The code (little-endian), then the NQN and its terminating NUL.
    std::vector<uint8_t> data(4 + rest[1].size() + 1, 0);
    // Shifting writes the lowest byte first on any host. Code 1 with the NQN "abc" fills 8 bytes:
    // 01 00 00 00, then the three letters, then the zero that the vector was filled with.
    for (int b = 0; b < 4; ++b) data[b] = static_cast<uint8_t>(code >> (8 * b));
    std::copy(rest[1].begin(), rest[1].end(), data.begin() + 4);
    auto m = simhost::Machine::open(root);
    simhost::post_custom_event(*m, "ZolvaCtl", "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}", data);
    std::cout << "posted driver event " << code << " for " << rest[1] << "\n";
    return 0;
  }
  if (cmd == "set") {
    if (rest.empty()) throw UsageError("set needs KEY=VALUE");
    // The parts above the machine read their own members: each refuses one it does not know.
    auto check = [](const nlohmann::json& host) {
      // The parsed results are dropped; these calls run only for the exceptions they throw on a
      // member they refuse.
      simhost::kdriver::parse_driver_config(host, 1);
      // A host without a "gpu" member is checked as a JSON null, while "bmc" below is checked only
      // when present.
      simhost::gpu::parse_gpu_config(host.contains("gpu") ? host["gpu"] : nlohmann::json());
      if (host.contains("bmc")) simhost::BmcConfig::from_json(host["bmc"]);
    };
    // The assignments are applied one by one in the order given. An exception stops the later ones
    // but does not take back those already made.
    for (const auto& assignment : rest) simhost::set_machine_value(root, assignment, check);
    return 0;
  }
  throw UsageError(fmt::format("unknown command '{}'", cmd));
}

}  // namespace

// Turns exceptions into exit codes. UsageError is a runtime_error, so its handler must come first
// or the usage text would never be printed.
int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "zolva-simhost: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zolva-simhost: " << e.what() << "\n";
    return 1;
  }
}
