// The few Windows calls the device decoders make, answered from the fuzz input: every control
// request gets the next reply chunk written over the start of its output buffer (the rest of the
// buffer keeps what the caller put there, as a driver that answers briefly leaves it). Opening a
// path gives a handle that means nothing; nothing completes later.
#include <algorithm>
#include <cstring>

#include "fuzz/support/fuzz_input.h"
#include "w32/device_io.h"
#include "w32/files.h"
#include "w32/text.h"

namespace w32 {
namespace {
thread_local DWORD g_last_error = 0;
// Any non-null value that is not INVALID_HANDLE_VALUE.
HANDLE fake_handle() {
  static int object;
  return &object;
}
}  // namespace

DWORD GetLastError() {
  return g_last_error;
}

void SetLastError(DWORD error) {
  g_last_error = error;
}

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return fake_handle();
}

HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return fake_handle();
}

BOOL CloseHandle(HANDLE) {
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
  return fake_handle();
}

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) {
  SetLastError(ERROR_GEN_FAILURE);
  return FALSE;
}

BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned,
                     LPOVERLAPPED) {
  std::span<const uint8_t> chunk;
  zolva::fuzz::FuzzInput* input = zolva::fuzz::replies();
  if (!input || !input->next_chunk(chunk)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  const DWORD n = static_cast<DWORD>(std::min<size_t>(chunk.size(), out ? out_size : 0));
  if (n) std::memcpy(out, chunk.data(), n);
  if (returned) *returned = n;
  return TRUE;
}

// The decoders convert only their own ASCII device paths: bytes above 0x7F become U+FFFD.
int MultiByteToWideChar(UINT, DWORD, LPCSTR text, int text_bytes, LPWSTR out, int out_chars) {
  const size_t n = text_bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(text_bytes);
  if (out_chars == 0) return static_cast<int>(n);
  if (n > static_cast<size_t>(out_chars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[i] = c < 0x80 ? c : u'\uFFFD';
  }
  return static_cast<int>(n);
}

}  // namespace w32
