/*
 * Keeps simulated drives by controller name, passes each transfer to the right one, and blanks
 * credentials in copies of sent buffers. The set's lock covers only the map; a shared_ptr taken
 * under it keeps a drive alive while it answers with that lock released. The hook is respond()
 * bound to this set.
 */
#include "simhost/opal/opal_responder.h"

#include <algorithm>

#include "simhost/opal/opal_wire.h"

namespace simhost {

// A replaced drive lives on for callers that still hold its pointer, but respond() no longer
// reaches it.
std::shared_ptr<OpalDrive> OpalDriveSet::add(const std::string& controller,
                                             OpalDriveConfig config) {
  auto drive = std::make_shared<OpalDrive>(std::move(config));
  std::lock_guard lock(mutex_);
  drives_[controller] = drive;
  return drive;
}

std::shared_ptr<OpalDrive> OpalDriveSet::find(const std::string& controller) const {
  std::lock_guard lock(mutex_);
  const auto it = drives_.find(controller);
  return it == drives_.end() ? nullptr : it->second;
}

OpalReply OpalDriveSet::respond(const std::string& controller, const OpalTransfer& t) const {
  const auto drive = find(controller);
  if (!drive) return OpalReply{kOpalErrorNotSupported, {}, {}};
  if (t.direction == OpalDirection::send) return drive->security_send(t.protocol, t.comid, t.data);
  return drive->security_receive(t.protocol, t.comid, t.length);
}

OpalResponderHook OpalDriveSet::hook() const {
  return [this](const std::string& controller, const OpalTransfer& t) {
    return respond(controller, t);
  };
}

void OpalDriveSet::lock_all() {
  std::vector<std::shared_ptr<OpalDrive>> drives;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, d] : drives_) drives.push_back(d);
  }
  for (const auto& d : drives) d->lock_all();  // outside the set's lock: listeners may call in
}

std::vector<uint8_t> opal_redact_secrets(std::span<const uint8_t> send_data) {
  std::vector<uint8_t> copy(send_data.begin(), send_data.end());
  if (copy.size() < opal_wire::kHeaderBytes) return copy;
  const uint32_t n = opal_wire::get_be32(copy.data() + 52);
  // Summed in 64 bits so that a length near the 32-bit limit cannot wrap and pass.
  if (opal_wire::kHeaderBytes + uint64_t{n} > copy.size()) return copy;
  std::vector<opal_wire::Token> tokens;
  std::string error;
  if (!opal_wire::parse_tokens({copy.data() + opal_wire::kHeaderBytes, n}, tokens, error) ||
      tokens.size() < 4 || tokens[0].type != opal_wire::Token::Type::call ||
      tokens[3].type != opal_wire::Token::Type::list) {
    return copy;
  }
  for (const auto& a : tokens[3].items) {
    // The parser gives a completed name token exactly two items, so both indexes exist.
    if (a.type == opal_wire::Token::Type::name &&
        a.items[0].type == opal_wire::Token::Type::integer && a.items[0].integer == 0 &&
        a.items[1].type == opal_wire::Token::Type::bytes) {
      // Token offsets count from the payload, so the header size is added. For a StartSession from
      // host session 257 with a 32-byte challenge the offset is 37, and bytes 93 to 124 are
      // cleared.
      auto first = copy.begin() + opal_wire::kHeaderBytes + a.items[1].offset;
      std::fill(first, first + a.items[1].bytes.size(), 0);
    }
  }
  return copy;
}

}  // namespace simhost
