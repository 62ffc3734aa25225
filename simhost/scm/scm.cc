/*
 * Checks the arguments of the service status and event log calls, converts their UTF-16 text to
 * UTF-8 and passes them to the current scm_backend(). An argument refused here sets the last error
 * and never reaches the backend. The handle from RegisterEventSourceW is what the two later event
 * log calls take.
 */
#include "scm/scm.h"

#include <string>
#include <vector>

#include "scm/dispatcher.h"
#include "simhost/machine/utf16.h"
#include "simhost/scm/scm_backend.h"
#include "w32/w32.h"

namespace w32 {

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (handle == nullptr || status == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Noted before the backend is called, so a stopped service's exit code is kept even if the
  // backend refuses the report.
  simhost::note_status_report(*status);
  return simhost::scm_backend()->set_service_status(handle, *status) ? 1 : 0;
}

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  // Only the local machine is supported, so a server name is refused.
  if (server != nullptr || source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return simhost::scm_backend()->register_event_source(simhost::utf16_to_utf8(source));
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID /*user*/,
                  WORD num_strings, DWORD /*data_size*/, LPCWSTR* strings, LPVOID /*raw_data*/) {
  if (event_log == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (num_strings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<std::string> texts;
  // A null entry becomes an empty string, so the later strings keep their positions.
  for (WORD i = 0; i < num_strings; ++i)
    texts.push_back(strings[i] ? simhost::utf16_to_utf8(strings[i]) : std::string());
  return simhost::scm_backend()->report_event(event_log, type, category, event_id, texts) ? 1 : 0;
}

BOOL DeregisterEventSource(HANDLE event_log) {
  if (event_log == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return simhost::scm_backend()->deregister_event_source(event_log) ? 1 : 0;
}

}  // namespace w32
