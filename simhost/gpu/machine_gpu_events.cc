/*
 * Carries requests through state.json to the control of running kernels. post_gpu_request checks a
 * request and appends it to the list; the function from machine_request_poll takes the whole list
 * out in one update, then checks and applies its entries in order. Requests leave the state before
 * they are applied, so a refused one is logged and not tried again.
 */
#include "simhost/gpu/machine_gpu_events.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "simhost/gpu/config.h"
#include "simhost/gpu/queue_kernels.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/state_store.h"

namespace simhost::gpu {
namespace {

using detail::bad;

using nlohmann::json;

// Reads a required integer and enforces the inclusive range lo to hi.
std::uint64_t number(const json& r, const char* key, std::uint64_t lo, std::uint64_t hi) {
  if (!r.contains(key)) bad(key, "missing");
  const json& v = r.at(key);
  // The sign is tested before the conversion to unsigned, where -1 would turn into a huge value
  // and be reported as such.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    bad(key, "expected a non-negative integer");
  }
  const std::uint64_t u = v.get<std::uint64_t>();
  if (u < lo || u > hi) bad(key, fmt::format("expected {} to {}, got {}", lo, hi, u));
  return u;
}

// Refuses misspelt or misplaced members instead of ignoring them. The set is taken by value, so
// adding kind, which every request carries, does not touch the caller's.
void only(const json& r, std::set<std::string> known) {
  known.insert("kind");
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (!known.count(it.key())) bad(it.key(), "unknown member");
  }
}

// Gives null for an empty list too, so callers have one test for nothing to do. The pointer leads
// into the given state and is valid while that stays alive and unchanged.
const json* requests_of(const json& state) {
  auto g = state.find("gpu");
  if (g == state.end() || !g->is_object()) return nullptr;
  auto r = g->find("requests");
  if (r == g->end() || !r->is_array() || r->empty()) return nullptr;
  return &*r;
}

}  // namespace

void check_gpu_request(const json& r) {
  if (!r.is_object()) bad("request", "expected an object");
  if (!r.contains("kind") || !r["kind"].is_string()) bad("kind", "expected a text");
  const std::string kind = r["kind"].get<std::string>();
  if (kind == "fail_drive" || kind == "missing_drive") {
    only(r, {"instance"});
    number(r, "instance", 0, 31);
  } else if (kind == "dma_errors") {
    only(r, {"instance", "count"});
    number(r, "instance", 0, 31);
    number(r, "count", 1, UINT32_MAX);
  } else if (kind == "assert") {
    only(r, {"messages"});
    if (r.contains("messages")) {
      const json& m = r["messages"];
      if (!m.is_array()) bad("messages", "expected a list of texts");
      for (const json& t : m) {
        if (!t.is_string()) bad("messages", "expected a list of texts");
      }
    }
  } else if (kind == "cc_find") {
    only(r, {"dg", "block", "count"});
    number(r, "dg", 0, 3);
    number(r, "block", 0, (1ull << 56) - 1);
    // Optional: apply_gpu_request uses 1 when it is absent.
    if (r.contains("count")) number(r, "count", 1, 8192);
  } else if (kind == "rate") {
    only(r, {"sectors_per_step"});
    number(r, "sectors_per_step", 1, 1ull << 40);
  } else if (kind == "stall_warp") {
    only(r, {"grid", "block", "warp", "stalled"});
    const auto grid = number(r, "grid", 1, 2);
    // The limits depend on the grid: grid 1 has blocks 0 to 15 with warps 0 to 5, grid 2 has
    // blocks 0 to 3 with warps 0 to 31. Block 10 is therefore accepted for grid 1 and refused for
    // grid 2.
    number(r, "block", 0, grid == 1 ? 15 : 3);
    number(r, "warp", 0, grid == 1 ? 5 : 31);
    if (!r.contains("stalled") || !r["stalled"].is_boolean())
      bad("stalled", "expected true or false");
  } else {
    bad("kind", fmt::format("unknown request '{}'", kind));
  }
}

void post_gpu_request(StateStore& state, const json& request) {
  // Checking before the update means a malformed request throws to the poster and leaves the state
  // untouched.
  check_gpu_request(request);
  state.update([&](json& s) {
    json& gpu = s["gpu"];
    // A member just created by the index is null; it, or a value of another type, becomes an empty
    // object here, and the list below is handled alike.
    if (!gpu.is_object()) gpu = json::object();
    json& list = gpu["requests"];
    if (!list.is_array()) list = json::array();
    list.push_back(request);
  });
}

std::vector<json> waiting_gpu_requests(const StateStore& state) {
  std::vector<json> out;
  // Needs a name, because requests_of returns a pointer into it.
  const json s = state.read();
  if (const json* r = requests_of(s)) out.assign(r->begin(), r->end());
  return out;
}

// Expects a request that has passed check_gpu_request: the narrowing casts rely on its ranges,
// such as instance at most 31, and an unknown kind does nothing here.
void apply_gpu_request(QueueKernelControl& c, const json& r) {
  const std::string kind = r.at("kind").get<std::string>();
  auto u = [&](const char* key) { return r.at(key).get<std::uint64_t>(); };
  if (kind == "fail_drive") {
    c.fail_drive(static_cast<unsigned>(u("instance")));
  } else if (kind == "missing_drive") {
    c.missing_drive(static_cast<unsigned>(u("instance")));
  } else if (kind == "dma_errors") {
    c.add_dma_errors(static_cast<unsigned>(u("instance")), static_cast<std::uint32_t>(u("count")));
  } else if (kind == "assert") {
    std::vector<std::string> messages;
    if (r.contains("messages")) messages = r["messages"].get<std::vector<std::string>>();
    c.request_assert(std::move(messages));
  } else if (kind == "cc_find") {
    c.add_cc_inconsistency(static_cast<unsigned>(u("dg")), u("block"),
                           r.contains("count") ? u("count") : 1);
  } else if (kind == "rate") {
    c.sectors_per_step.store(u("sectors_per_step"));
  } else if (kind == "stall_warp") {
    c.stall_warp(static_cast<int>(u("grid")), static_cast<unsigned>(u("block")),
                 static_cast<unsigned>(u("warp")), r.at("stalled").get<bool>());
  }
}

std::function<void(QueueKernelControl&)> machine_request_poll(
    std::shared_ptr<const Machine> machine, std::chrono::milliseconds interval) {
  struct Clock {
    std::mutex mu;
    std::chrono::steady_clock::time_point next{};
  };
  // A std::function must be copyable and a mutex is not, so the clock is shared; copies of the
  // returned function then also keep to one common deadline.
  auto clock = std::make_shared<Clock>();
  return [machine = std::move(machine), interval, clock](QueueKernelControl& c) {
    {
      std::lock_guard lock(clock->mu);
      const auto now = std::chrono::steady_clock::now();
      // With an interval of 100 ms, a poll at 0 runs, one at 60 returns here and one at 100 runs
      // again.
      if (now < clock->next) return;
      // Moving the deadline before the work lets the lock go early: other grids polling meanwhile
      // return at once instead of waiting for the state to be read.
      clock->next = now + interval;
    }
    try {
      // A look at the snapshot first avoids an update when no request waits.
      auto snap = machine->state().snapshot();
      if (!snap || !requests_of(*snap)) return;
      std::vector<json> taken;
      machine->state().update([&](json& s) {
        // Looked up again inside the update, since the list may have changed after the snapshot.
        // Copying and erasing in the same update keeps a request posted in between from being lost
        // and two pollers from taking the same one.
        if (const json* r = requests_of(s)) {
          taken.assign(r->begin(), r->end());
          s["gpu"].erase("requests");
        }
      });
      for (const json& r : taken) {
        // A try of its own for each request, so a bad one does not stop those after it.
        try {
          // The list comes from the stored state, so an entry need not have passed through
          // post_gpu_request.
          check_gpu_request(r);
          apply_gpu_request(c, r);
          spdlog::debug("simhost gpu: request {}", r.dump());
        } catch (const std::exception& e) {
          spdlog::error("simhost gpu: request {} refused: {}", r.dump(), e.what());
        }
      }
    } catch (const std::exception& e) {
      spdlog::error("simhost gpu: cannot read the machine's GPU requests: {}", e.what());
    }
  };
}

}  // namespace simhost::gpu
