// The configuration calls: the LED configuration and the keys of self-encrypting drives.
// Neither call writes a log line of its own; the texts go only into the statuses.

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/common/drive_guid.h"
#include "zolvaserver/common/warning_metadata.h"
#include "zolvaserver/led/ipmi_led.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

bool known_config_type(zvapi::ConfigType type) {
  return type == zvapi::CT_LED || type == zvapi::CT_SED;
}

grpc::Status unknown_config_type(zvapi::ConfigType type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND,
                      "Unknown config type: " + std::to_string(static_cast<int>(type)));
}

bool ascii_text(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Longest drive guid and key a SED entry takes: the drives' names (NQNs, WWIDs, device
// paths) and passwords are far shorter, and every byte is stored in the file and each copy.
constexpr size_t kMaxSedGuidBytes = 512;
constexpr size_t kMaxSedKeyBytes = 256;

// Keys are stored scrambled with their guid; only ASCII keeps the stored form valid text.
// The key itself never appears in a message.
std::string sed_config_problem(const zvapi::SedConfig& sed) {
  for (const auto& [guid, key] : sed.key_map()) {
    if (guid.empty()) return "Invalid SED config: empty drive guid";
    if (guid.size() > kMaxSedGuidBytes) {
      return "Invalid SED config: drive guid longer than " + std::to_string(kMaxSedGuidBytes) +
             " bytes";
    }
    if (!ascii_text(guid)) return "Invalid SED config: drive guid is not ASCII text";
    if (!is_drive_key_guid(guid)) {
      return "Invalid SED config: drive guid " + guid + " is no NQN or WWID (nqn., t10., naa.)";
    }
    if (key.range_key().empty()) return "Invalid SED config: no key for " + guid;
    for (const auto& [range, text] : key.range_key()) {
      if (text.empty()) {
        return "Invalid SED config: empty key of " + guid + " range " + std::to_string(range);
      }
      if (!ascii_text(text)) {
        return "Invalid SED config: key of " + guid + " range " + std::to_string(range) +
               " is not ASCII text";
      }
      if (text.size() > kMaxSedKeyBytes) {
        return "Invalid SED config: key of " + guid + " range " + std::to_string(range) +
               " longer than " + std::to_string(kMaxSedKeyBytes) + " bytes";
      }
    }
  }
  return "";
}

// The reply text of a key edit that gives keys to local NVMe drives in service: a drive that is
// not self-encrypting (each present one is asked) has its key stored with nothing to unlock;
// a self-encrypting one is given its new key at once (unlocked, or the key proved), and a key
// that fails is named with the drive's answer. Empty when there is nothing to say. A drive left
// missing because its key failed, which the new key unlocks, is added to `unlocked` for the
// caller to take up.
std::string sed_key_warnings(const zvapi::SedConfig& sed, const PhysicalDriveMap& drives,
                             std::vector<std::shared_ptr<ZolvaPhysicalDrive>>& unlocked) {
  std::map<std::string, std::string> keys;  // guid -> key of range 0
  for (const auto& [guid, key] : sed.key_map()) {
    auto range0 = key.range_key().find(0);
    keys[guid] = range0 == key.range_key().end() ? std::string() : range0->second;
  }
  std::string text;
  auto warn = [&text](const std::string& what) {
    text += (text.empty() ? "Warning: " : "; ") + what;
  };
  for (const auto& [guid, key] : keys) {
    auto it = drives.find(guid);
    if (it == drives.end() || !it->second) continue;
    ZolvaPhysicalDrive& pd = *it->second;
    if (pd.pd_type != zvapi::PDT_NVME_PCI) continue;
    const std::string name = guid + " (PD" + std::to_string(pd.pd_id) + ")";
    if (pd.state != zvapi::PDS_MISSING && pd.sed_supported() == 0) {
      pd.sed_key = key;
      warn(name + " is not a self-encrypting drive: its key is stored but has nothing to unlock");
      continue;
    }
    // Missing because its key failed: the drive is there (its controller bound) but locked.
    const bool locked_out = pd.state == zvapi::PDS_MISSING && !pd.sed_failure.empty();
    if (std::string failure = pd.sed_try_key(key); !failure.empty()) {
      warn(name + ": its key is stored but does not unlock the drive: " + failure);
    } else if (locked_out && pd.sed_failure.empty()) {
      unlocked.push_back(it->second);
    }
  }
  return text;
}

// An LED configuration the LED manager could only apply in part: every slot needs its PCI
// domain, and the states and patterns the configuration says it supplies must all be there.
std::string led_config_problem(const zvapi::LedConfig& led) {
  if (std::string problem = enable_command_problem(led.enabled_cmd()); !problem.empty()) {
    return "Invalid LED config: enabled_cmd: " + problem;
  }
  if (led.led_domain_size() < led.led_bdf_size()) {
    return "Invalid LED config: " + std::to_string(led.led_bdf_size()) + " slots but " +
           std::to_string(led.led_domain_size()) + " domains";
  }
  if (led.use_conf_addr()) {
    for (int32_t state : {zvapi::LS_OFF, zvapi::LS_ON, zvapi::LS_BLINK}) {
      if (led.pwr_state().count(state) == 0 || led.attn_state().count(state) == 0) {
        return "Invalid LED config: use_conf_addr without power and attention values for state " +
               std::to_string(state);
      }
    }
  }
  if (led.use_conf_pattern()) {
    for (int32_t pattern = zvapi::LP_NORMAL; pattern <= zvapi::LP_HOTSPARE; ++pattern) {
      if (led.pattern().count(pattern) == 0) {
        return "Invalid LED config: use_conf_pattern without pattern " + std::to_string(pattern);
      }
    }
  }
  return "";
}

}  // namespace

grpc::Status ZolvaService::ConfigEdit(grpc::ServerContext* context,
                                      const zvapi::ConfigEditRequest* req,
                                      zvapi::ConfigEditReply*) {
  CallFrame frame(*this, context, __func__);
  if (!frame.admitted()) return frame.refusal();
  if (!known_config_type(req->type())) return unknown_config_type(req->type());
  const ConfigBefore before = config_before();
  if (req->type() == zvapi::CT_LED) {
    const zvapi::LedConfig led = req->has_led_conf() ? req->led_conf() : zvapi::LedConfig();
    if (std::string problem = led_config_problem(led); !problem.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
    }
    // A failed enable command is the call's failure: the configuration before is applied again
    // and nothing is stored.
    ZolvaLedManager* leds = array.handles().led_manager.get();
    if (const int32_t rc = leds ? leds->set_config(led) : 0; rc < 0) {
      restore_led(before.conf);
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          rc == ZolvaLedManager::kLighterNotStarted
                              ? std::string("Failed to start LED lighter thread")
                              : "Failed to enable LED. Command: " + led.enabled_cmd());
    }
    array.store_led_config(led);
  } else {
    const zvapi::SedConfig sed = req->has_sed_conf() ? req->sed_conf() : zvapi::SedConfig();
    if (std::string problem = sed_config_problem(sed); !problem.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
    }
    for (const auto& [guid, key] : sed.key_map()) {
      for (const auto& [range, text] : key.range_key()) array.store_sed_key(guid, range, text);
    }
  }
  grpc::Status saved = save_or_undo(before, "ConfigEdit: ", [&] {
    array.mutex().assert_held();  // run by save_or_undo, which holds it
    restore_led(before.conf);
  });
  if (!saved.ok() || req->type() == zvapi::CT_LED) return saved;
  // The call succeeds; a key that cannot serve its drive is said in the reply's text. The
  // reply has no fields and a client drops the message of an OK status, so the text travels
  // as the reply's trailing metadata kWarningMetadataKey (the guids in it are drives' names,
  // printable ASCII, as metadata requires).
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> unlocked;
  std::string warning = sed_key_warnings(req->sed_conf(), array.pds(), unlocked);
  // A drive the new key unlocks is taken up now, as its arrival would be; the answer says so,
  // or that only a restart takes it up.
  std::string taken_up;
  bool kick = false;
  for (const auto& pd : unlocked) {
    const std::string name = pd->guid + " (PD" + std::to_string(pd->pd_id) + ")";
    if (std::string why = take_up_unlocked_drive(pd, kick); !why.empty()) {
      warning += (warning.empty() ? "Warning: " : "; ") + name +
                 ": its key unlocks the drive, but it cannot be taken up (" + why +
                 "): restart the service to take it up";
    } else {
      taken_up += (taken_up.empty() ? "" : "; ") + name + " is unlocked and back in service (" +
                  pd_state_to_string(static_cast<int32_t>(pd->state)) + ")";
    }
  }
  if (kick) kick_gpu_thread(false);
  array.end_open_change();
  if (context != nullptr) {
    if (!taken_up.empty()) context->AddTrailingMetadata(kWarningMetadataKey, taken_up);
    if (!warning.empty()) context->AddTrailingMetadata(kWarningMetadataKey, warning);
  }
  return grpc::Status(grpc::StatusCode::OK, warning.empty() ? taken_up : warning);
}

grpc::Status ZolvaService::ConfigDescribe(grpc::ServerContext* ctx,
                                          const zvapi::ConfigDescribeRequest* req,
                                          zvapi::ConfigDescribeReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  if (!known_config_type(req->type())) return unknown_config_type(req->type());
  if (req->type() == zvapi::CT_LED) {
    if (const ZolvaLedManager* leds = array.handles().led_manager.get();
        !leds || !leds->configured.load()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
    }
    *reply->mutable_led_conf() = array.store().conf().led_conf();
    return grpc::Status::OK;
  }
  // The guids in ascending order (a map's own order is not fixed); keys are never returned.
  std::set<std::string> guids;
  for (const auto& [guid, key] : array.store().conf().sed_conf().key_map()) guids.insert(guid);
  for (const std::string& guid : guids) reply->mutable_sed_reply()->add_guids(guid);
  return grpc::Status::OK;
}

grpc::Status ZolvaService::ConfigDelete(grpc::ServerContext* ctx,
                                        const zvapi::ConfigDeleteRequest* req,
                                        zvapi::ConfigDeleteReply*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  if (!known_config_type(req->type())) return unknown_config_type(req->type());
  const ConfigBefore before = config_before();
  if (req->type() == zvapi::CT_LED) {
    if (ZolvaLedManager* leds = array.handles().led_manager.get()) leds->clear_config();
    array.clear_led_config();
    return save_or_undo(before, "ConfigDelete: ", [&] {
      array.mutex().assert_held();  // run by save_or_undo, which holds it
      restore_led(before.conf);
    });
  }
  const zvapi::SedDeleteRequest sed =
      req->has_sed_req() ? req->sed_req() : zvapi::SedDeleteRequest();
  if (sed.flags() == 1) {
    array.clear_sed_keys();
    return save_or_undo(before, "ConfigDelete: ");
  }
  // The key of locking range 0 is the one tested and deleted; the request's range is not read.
  if (!array.store().has_sed_key(sed.guid(), 0)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, sed.guid() + " not found in SED key map");
  }
  array.delete_sed_key(sed.guid(), 0);
  return save_or_undo(before, "ConfigDelete: ");
}

void ZolvaService::restore_led(const zvapi::ZolvaConfig& before) {
  ZolvaLedManager* leds = array.handles().led_manager.get();
  if (!leds) return;
  if (before.has_led_conf()) {
    leds->set_config(before.led_conf());
  } else {
    leds->clear_config();
  }
}

}  // namespace zolva
