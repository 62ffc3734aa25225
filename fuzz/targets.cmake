# One target per decoder of outside bytes, with the project sources it calls.

zolva_fuzz_target(NAME opal_response
  SOURCES zolvaserver/sed/opal_data.cc zolvaserver/sed/opal_tables.cc
          zolvaserver/sed/opal_pwd_hash.cc zolvaserver/sed/opal_command.cc
          zolvaserver/sed/opal_response.cc zolvaserver/sed/opal_transfer_records.cc
          zolvaserver/sed/opal_invoker.cc zolvaserver/sed/opal_device.cc
  LIBS fuzz_support OpenSSL::Crypto)

# The NVMe admin commands and the identity read on them: both device targets use them.
zolva_fuzz_library(fuzz_nvme
  SOURCES zolvaserver/platform/device_text.cc zolvaserver/platform/wide_text.cc
          zolvaserver/platform/nvme_admin.cc zolvaserver/platform/nvme_discovery.cc
  LIBS fuzz_support)

zolva_fuzz_target(NAME nvme_admin LIBS fuzz_nvme)

zolva_fuzz_target(NAME disk_identity SOURCES zolvaserver/platform/disk_enum.cc LIBS fuzz_nvme)

zolva_fuzz_target(NAME kernel_replies
  SOURCES zolvaserver/platform/kernel_ioctl.cc zolvaserver/gpu/dma_space.cc
  LIBS fuzz_support)

zolva_fuzz_target(NAME config_copy LIBS fuzz_ondisk)

zolva_fuzz_target(NAME config_load
  SOURCES zolvaserver/raid/config_load.cc zolvaserver/raid/config_upgrade.cc
          zolvaserver/raid/config_invariants.cc zolvaserver/raid/object_identity.cc
          zolvaserver/raid/zolva_version.cc zolvaserver/raid/dg_geometry.cc
  LIBS fuzz_ondisk fuzz_enum_text fuzz_support)

zolva_fuzz_target(NAME device_messages
  SOURCES zolvaserver/gpu/device_messages.cc
  LIBS fuzz_support)

# The parser refuses an enable command that is no LED request (ipmi_led.cc's check).
zolva_fuzz_target(NAME led_config
  SOURCES zolvaserver/led/led_config_parser.cc zolvaserver/led/ipmi_led.cc
    zolvaserver/base/split.cc
  LIBS fuzz_enum_text fuzz_support yaml-cpp)

zolva_fuzz_target(NAME led_index
  SOURCES zolvaserver/led/led_config_finder.cc zolvaserver/led/led_config_parser.cc
    zolvaserver/led/ipmi_led.cc zolvaserver/base/split.cc
  LIBS fuzz_enum_text fuzz_support yaml-cpp)
# The index's patterns reach libstdc++'s regex compiler (ubsan_ignorelist.txt).
target_compile_options(led_index PRIVATE
  -fsanitize-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/ubsan_ignorelist.txt)

zolva_fuzz_target(NAME ini_file SOURCES zolvaserver/base/ini_file.cc)

zolva_fuzz_target(NAME event_l10n
  SOURCES zolvaserver/events/event_catalogue.cc zolvaserver/events/builtin_event_catalogue.cc
          zolvactl/utils/event_l10n.cc zolvactl/utils/regular_file.cc
  LIBS fuzz_enum_text fuzz_support nlohmann_json::nlohmann_json)

zolva_fuzz_library(fuzz_zolvactl_text SOURCES zolvactl/utils/text.cc)

zolva_fuzz_target(NAME sed_key_file
  SOURCES zolvactl/cmd/edit/sed_key_file.cc zolvactl/utils/args.cc
  LIBS fuzz_zolvactl_text fuzz_proto)

zolva_fuzz_target(NAME id_list
  SOURCES zolvactl/utils/id_list.cc zolvactl/utils/numbers.cc LIBS fuzz_zolvactl_text)
