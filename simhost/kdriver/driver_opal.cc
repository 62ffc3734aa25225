// Opal drives: built from host.json with their lock state from state.json, the power cycle of
// a reboot, and the security send and receive routed by instance to a controller's drive.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/journal.h"
#include "simhost/opal/opal_drive_config.h"

namespace simhost::kdriver {

using namespace driver_internal;
using nlohmann::json;
using w32::detail::ControlRequest;

void Driver::load_opal() {
  load_opal_drives(machine_, opal_);
}

// Fills the set with a drive for each entry of the nvme list that has an opal member. It needs a
// machine and no Driver, so opal_power_cycle can build a set of its own.
void load_opal_drives(const std::shared_ptr<const Machine>& machine_, OpalDriveSet& opal_) {
  const json& host = machine_->host().raw;
  if (!host.contains("nvme") || !host.at("nvme").is_array()) return;
  // A private copy of the document: the non-const lookups below cannot change what is stored.
  json state = machine_->state().read();
  const auto& list = host.at("nvme");
  for (size_t i = 0; i < list.size(); ++i) {
    const json& c = list[i];
    if (!c.is_object() || !c.contains("opal")) continue;
    // The default name follows the position in the list, skipped entries included: an unnamed
    // third entry is nvme2.
    const std::string name = c.value("name", fmt::format("nvme{}", i));
    const json& o = c.at("opal");
    const std::string member = fmt::format("nvme[{}].opal", i);
    if (!o.is_object())
      throw HostConfigError(fmt::format("host.json: member '{}': must be an object", member));
    OpalDriveConfig cfg;
    cfg.supported = o.value("supported", true);
    cfg.locked = o.value("locked", false);
    cfg.password = o.value("password", std::string());
    if (o.contains("answer_delay_ms"))
      cfg.answer_delay_ms = static_cast<uint32_t>(
          parse_number(o.at("answer_delay_ms"), member + ".answer_delay_ms", 600000));
    // The limit handed over is the largest value of the type the result is cast to, here 0xFFFF
    // for 16 bits.
    if (o.contains("base_comid"))
      cfg.base_comid =
          static_cast<uint16_t>(parse_number(o.at("base_comid"), member + ".base_comid", 0xFFFF));
    if (o.contains("tper_session"))
      cfg.tper_session = static_cast<uint32_t>(
          parse_number(o.at("tper_session"), member + ".tper_session", 0xFFFFFFFF));
    if (o.contains("set_status"))
      cfg.set_status =
          static_cast<uint8_t>(parse_number(o.at("set_status"), member + ".set_status", 0xFF));
    if (o.contains("malformed")) {
      // A value that is not a string takes the same path as an unknown word: both give nullopt and
      // end in the HostConfigError.
      auto mf = o.at("malformed").is_string()
                    ? parse_opal_malformed(o.at("malformed").get<std::string>())
                    : std::nullopt;
      if (!mf)
        throw HostConfigError(fmt::format(
            "host.json: member '{}.malformed': must be none, compacket_length, truncated_tokens "
            "or discovery_overrun",
            member));
      cfg.malformed = *mf;
    }
    // A recorded lock state wins over host.json: with locked false there and true under
    // opal_locked, the drive starts locked. The contains tests keep operator[] from adding members
    // and a value of another type from being read as a bool.
    if (state.contains("opal_locked") && state["opal_locked"].contains(name) &&
        state["opal_locked"][name].is_boolean())
      cfg.locked = state["opal_locked"][name].get<bool>();
    auto drive = opal_.add(name, cfg);
    std::shared_ptr<const Machine> m = machine_;
    // The listener holds the machine by shared pointer and the name by value, because it outlives
    // this loop. It is how a lock change reaches state.json and so the next load.
    drive->set_lock_listener([m, name](bool locked) {
      // An exception from the state update ends here and does not reach the code that changed the
      // lock.
      try {
        m->state().update([&](json& s) { s["opal_locked"][name] = locked; });
      } catch (const std::exception&) {
      }
    });
  }
}

// Locks drives in a temporary set. What lasts is the opal_locked member that the listeners write,
// which the next load_opal_drives reads back.
void opal_power_cycle(const std::shared_ptr<const Machine>& m) {
  OpalDriveSet set;
  load_opal_drives(m, set);
  set.lock_all();
}

// The request has instance at 0, protocol at 4, a zero byte at 5, ComID at 6 and length at 8. A
// send puts its data at 12 and ends with 4 zero bytes; a receive has length 0 and is sized by its
// output buffer.
uint32_t Driver::opal(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  const bool send = req.code == wire::kOpalSend;
  if (req.in_size < 16) return r.refuse("security request shorter than 16 bytes");
  const uint32_t inst = wire::u32(in, 0), len = wire::u32(in, 8);
  const uint8_t proto = in[4];
  const uint16_t comid = wire::u16(in, 6);
  r.result.update({{"instance", inst}, {"protocol", proto}, {"comid", comid}, {"length", len}});
  if (in[5] != 0) return r.refuse("byte 5 of a security request is not 0");
  if (send) {
    // The sum is made in 64 bits, since a length of 0xFFFFFFF0 plus 16 would wrap to 0 in 32. This
    // test must come before the next one, which reads at 12 + len: for 8 data bytes the request is
    // 24 long, with data at 12 to 19 and zeros at 20 to 23.
    if (req.in_size != uint64_t{len} + 16) return r.refuse("send length does not match the buffer");
    if (!wire::zeros(in, 12 + len, 4)) return r.refuse("last 4 bytes of a send are not 0");
    if (req.out || req.out_size) return r.refuse("a security send has no output buffer");
  } else {
    if (req.in_size != 16) return r.refuse("a security receive sends 16 bytes");
    if (len != 0) return r.refuse("length field of a receive is not 0");
    if (!req.out || !req.out_size) return r.refuse("a security receive needs an output buffer");
  }
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  OpalTransfer t;
  t.protocol = proto;
  t.comid = comid;
  if (send) {
    t.direction = OpalDirection::send;
    // The span points into the request buffer and copies nothing, so it is valid while the request
    // is.
    t.data = std::span<const uint8_t>(in + 12, len);
    // The hex text for the journal is made from the redacted bytes, not from t.data, and stops at
    // kJournalHexLimit bytes.
    auto red = opal_redact_secrets(t.data);
    r.result["in_redacted"] = to_hex(red.data(), std::min<size_t>(red.size(), kJournalHexLimit));
  } else {
    t.direction = OpalDirection::receive;
    t.length = req.out_size;
  }
  OpalReply reply = opal_.respond(node->config.name, t);
  // A violation is noted independently of the error, so a reply can carry one and still succeed.
  if (!reply.violation.empty()) r.violation = reply.violation;
  if (reply.error) return reply.error;
  if (!send) {
    // The buffer is cleared first, so bytes behind a short reply are zeros. The returned count is
    // the full buffer size, not the length of the drive's data; a longer reply is cut to fit.
    std::memset(req.out, 0, req.out_size);
    std::memcpy(req.out, reply.data.data(), std::min<size_t>(reply.data.size(), req.out_size));
    r.returned = req.out_size;
  }
  return 0;
}

}  // namespace simhost::kdriver
