// A client of the service control manager for the wine checks (testing/wine_checks.py): each
// command makes one request of the manager and prints what it answered on one line, so that
// the checks compare the manager's own view of a service with what the service program must
// have reported. Every failure prints "error N" (the Windows error) and ends with status 1.
//
//   service_manager status NAME            the service's status
//   service_manager wait NAME STATE        the status once it is STATE (polled every 2 ms; at
//                                          most 60 s)
//   service_manager config NAME            type, start type, error control, account, command
//                                          line and pre-shutdown timeout
//   service_manager start NAME             StartServiceW without arguments
//   service_manager control NAME CODE      ControlService with CODE, then the status it gave
//   service_manager create NAME COMMAND    a demand-start service of its own process
//   service_manager delete NAME            DeleteService (after a stop when it runs)
//
// A status line: "state=S exit=E specific=X checkpoint=C hint=H accepted=0xA".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

int failed() {
  std::printf("error %lu\n", GetLastError());
  return 1;
}

void print_status(const SERVICE_STATUS& s) {
  std::printf("state=%lu exit=%lu specific=%lu checkpoint=%lu hint=%lu accepted=0x%lx\n",
              s.dwCurrentState, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
              s.dwWaitHint, s.dwControlsAccepted);
}

int config(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::string buffer(needed, '\0');
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !QueryServiceConfigW(service, c, needed, &needed)) return failed();
  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                            reinterpret_cast<BYTE*>(&preshutdown), sizeof preshutdown, &needed))
    return failed();
  std::printf("type=0x%lx start=%lu error=%lu account=%ls preshutdown=%lu command=%ls\n",
              c->dwServiceType, c->dwStartType, c->dwErrorControl,
              c->lpServiceStartName != nullptr ? c->lpServiceStartName : L"",
              preshutdown.dwPreshutdownTimeout,
              c->lpBinaryPathName != nullptr ? c->lpBinaryPathName : L"");
  return 0;
}

int wait_for(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS s{};
  // Often: wine's manager forgets a stopped service's exit code once its process has ended.
  for (int i = 0; i < 30000; ++i) {
    if (!QueryServiceStatus(service, &s)) return failed();
    if (s.dwCurrentState == state) {
      print_status(s);
      return 0;
    }
    Sleep(2);
  }
  std::printf("still ");
  print_status(s);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: service_manager COMMAND NAME [ARGUMENT]\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::wstring name = wide(argv[2]);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return failed();
  if (command == "create" && argc == 4) {
    const std::wstring line = wide(argv[3]);
    SC_HANDLE made =
        CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (made == nullptr) return failed();
    std::printf("created\n");
    return 0;
  }
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) return failed();
  SERVICE_STATUS s{};
  if (command == "status") {
    if (!QueryServiceStatus(service, &s)) return failed();
    print_status(s);
    return 0;
  }
  if (command == "wait" && argc == 4) return wait_for(service, std::strtoul(argv[3], nullptr, 10));
  if (command == "config") return config(service);
  if (command == "start") {
    if (!StartServiceW(service, 0, nullptr)) return failed();
    std::printf("started\n");
    return 0;
  }
  if (command == "control" && argc == 4) {
    if (!ControlService(service, std::strtoul(argv[3], nullptr, 10), &s)) return failed();
    print_status(s);
    return 0;
  }
  if (command == "delete") {
    if (QueryServiceStatus(service, &s) && s.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service, SERVICE_CONTROL_STOP, &s);
      wait_for(service, SERVICE_STOPPED);
    }
    if (!DeleteService(service)) return failed();
    std::printf("deleted\n");
    return 0;
  }
  std::fprintf(stderr, "usage: service_manager COMMAND NAME [ARGUMENT]\n");
  return 2;
}
