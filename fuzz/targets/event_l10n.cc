// The event localisation file (l10n/en-us.json), through both readers: the service's catalogue
// parser and the tool's loader, and the tool's placeholder filling over the texts it found.
#include "zolvactl/utils/event_l10n.h"

#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/events/event_catalogue.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zolva::EventCatalogue catalogue;
  std::string error;
  zolva::parse_event_catalogue(text, catalogue, error);

  const std::string path = zolva::fuzz::write_temp_file("en-us.json", data, size);
  const auto l10n = zolvactl::zvutils::LoadEventL10nFile(path);
  const std::map<std::string, std::string> values = {{"pd_id", "3"}, {"dg_id", "1"}, {"", "e"}};
  for (const auto& [code, event] : l10n.map) {
    for (const auto& [version, message] : event.Messages) {
      zolvactl::zvutils::ParseAndReplace(message, values);
    }
  }
  return 0;
}
