/*
 * Turns the words after `gpu` into one JSON request and leaves it in the machine's state for a
 * running kernel to take. request_of builds the request from the words, check_gpu_request judges
 * it, and post_gpu_request stores it; the `requests` command only lists what still waits. Mistakes
 * in the words travel as Usage exceptions to run_gpu_command, which turns them into exit code 2
 * with the usage text, while other exceptions give 1.
 */
#include "simhost/tool/gpu_cmd.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "simhost/gpu/machine_gpu_events.h"
#include "simhost/machine/machine.h"

namespace simhost::tool {

const char* const kGpuUsage =
    "  gpu fail-drive INSTANCE        the GPU fails drive instance 0..31 (state 3)\n"
    "  gpu missing-drive INSTANCE     the GPU reports the drive missing (state 6)\n"
    "  gpu dma-errors INSTANCE COUNT  adds COUNT DMA errors to the instance\n"
    "  gpu assert [MESSAGE...]        the kernels assert, leaving the messages in the ring\n"
    "  gpu cc-find DG BLOCK [--count N]\n"
    "                                 plants inconsistencies a check of group DG meets at\n"
    "                                 BLOCK (a stripe of RAID5/RAID6) and the N-1 after it\n"
    "  gpu rate SECTORS               sectors an init, resync, rebuild or check advances per step\n"
    "  gpu stall-warp GRID BLOCK WARP [--release]\n"
    "                                 a warp of grid 1 or 2 stops (or resumes) clearing its "
    "heartbeat\n"
    "  gpu requests                   list the requests no running kernel has taken yet\n";

namespace {

using nlohmann::json;

// Kept apart from other runtime errors so that run_gpu_command can add the usage text. Its handler
// must stand before the one for std::exception, which would catch it too.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads decimal, or hexadecimal after 0x: "0x1F" gives 31, while "010" gives 10 because octal is
// not used. Signs are refused first, since strtoull accepts "-1" and wraps it to the largest
// value.
std::uint64_t num(const std::string& name, const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    throw Usage(fmt::format("{} must be a number, not '{}'", name, text));
  }
  // strtoull sets errno on overflow but does not reset it on success, so an older error would look
  // like a bad number.
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The end pointer must reach the NUL, so "12x" is refused. So is a bare "0x": it is too short to
  // count as hexadecimal, and the decimal reading stops at the x.
  if (errno != 0 || *end != '\0' || end == text.c_str()) {
    throw Usage(fmt::format("{} must be a number, not '{}'", name, text));
  }
  return v;
}

// Both bounds are inclusive. Callers run this before they index the words, so a missing argument
// becomes a usage error and not a read past the end.
void want(const std::vector<std::string>& w, std::size_t lo, std::size_t hi,
          const std::string& usage) {
  if (w.size() < lo || w.size() > hi) throw Usage("usage: zolva-simhost gpu " + usage);
}

// Takes its own copy of the words because it removes the command name from the front. It checks
// the number of words and their form but no ranges; those are left to check_gpu_request.
json request_of(std::vector<std::string> a) {
  const std::string sub = a.empty() ? "" : a[0];
  if (!a.empty()) a.erase(a.begin());
  if (sub == "fail-drive" || sub == "missing-drive") {
    want(a, 1, 1, sub + " INSTANCE");
    return {{"kind", sub == "fail-drive" ? "fail_drive" : "missing_drive"},
            {"instance", num("INSTANCE", a[0])}};
  }
  if (sub == "dma-errors") {
    want(a, 2, 2, "dma-errors INSTANCE COUNT");
    return {
        {"kind", "dma_errors"}, {"instance", num("INSTANCE", a[0])}, {"count", num("COUNT", a[1])}};
  }
  // The words stay separate messages in a JSON array, which is empty when none are given.
  if (sub == "assert") return {{"kind", "assert"}, {"messages", a}};
  if (sub == "cc-find") {
    std::uint64_t count = 1;
    std::vector<std::string> words;
    // The option may stand before, between or after the two positional words, and a repeated one
    // overrides the earlier value. "--count 3" and "--count=3" are equal; 8 is the length of
    // "--count=".
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--count") {
        if (i + 1 >= a.size()) throw Usage("--count needs a value");
        count = num("--count", a[++i]);
      } else if (a[i].rfind("--count=", 0) == 0) {
        count = num("--count", a[i].substr(8));
      } else if (a[i].rfind("--", 0) == 0) {
        throw Usage(fmt::format("unknown option {}", a[i]));
      } else {
        words.push_back(a[i]);
      }
    }
    want(words, 2, 2, "cc-find DG BLOCK [--count N]");
    return {{"kind", "cc_find"},
            {"dg", num("DG", words[0])},
            {"block", num("BLOCK", words[1])},
            {"count", count}};
  }
  if (sub == "rate") {
    want(a, 1, 1, "rate SECTORS");
    return {{"kind", "rate"}, {"sectors_per_step", num("SECTORS", a[0])}};
  }
  if (sub == "stall-warp") {
    bool release = false;
    std::vector<std::string> words;
    for (const std::string& w : a) {
      if (w == "--release") {
        release = true;
      } else if (w.rfind("--", 0) == 0) {
        throw Usage(fmt::format("unknown option {}", w));
      } else {
        words.push_back(w);
      }
    }
    want(words, 3, 3, "stall-warp GRID BLOCK WARP [--release]");
    // The request carries the wanted state, not an action: without --release "stalled" is true,
    // with it false.
    return {{"kind", "stall_warp"},
            {"grid", num("GRID", words[0])},
            {"block", num("BLOCK", words[1])},
            {"warp", num("WARP", words[2])},
            {"stalled", !release}};
  }
  if (sub.empty()) throw Usage("gpu needs a command");
  throw Usage(fmt::format("unknown gpu command '{}'", sub));
}

}  // namespace

int run_gpu_command(const std::string& root, const std::vector<std::string>& args) {
  try {
    if (!args.empty() && args[0] == "requests") {
      if (args.size() != 1) throw Usage("gpu requests takes no arguments");
      auto m = Machine::open(root);
      const auto waiting = gpu::waiting_gpu_requests(m->state());
      if (waiting.empty()) std::cout << "no waiting GPU requests\n";
      for (const json& r : waiting) std::cout << r.dump() << "\n";
      return 0;
    }
    // The request is built and checked before the machine is opened, so a mistyped command gives 2
    // even when there is no machine in root.
    const json r = request_of(args);
    try {
      gpu::check_gpu_request(r);
    } catch (const std::invalid_argument& e) {
      // check_gpu_request reports a refused value as invalid_argument; rethrown as Usage, it
      // reaches the outer handler and is answered like any other mistake in the words.
      throw Usage(e.what());
    }
    auto m = Machine::open(root);
    gpu::post_gpu_request(m->state(), r);
    std::cout << "requested " << r.dump() << "\n";
    return 0;
  } catch (const Usage& e) {
    std::cerr << "zolva-simhost: " << e.what() << "\n\n" << kGpuUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zolva-simhost: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace simhost::tool
