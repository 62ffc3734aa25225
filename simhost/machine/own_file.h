// The machine's own files (host.json, state.json, state.lock) are regular files in its folder.
// A symbolic link, a FIFO or a device in their place is damage, refused with an error that names
// the file: never followed (a link's target is not replaced by the rename that writes the file,
// so readers would keep a stale view), never waited on (a FIFO without a writer blocks its
// reader), never read without end (/dev/zero).
#pragma once

#include <cstdint>
#include <string>

namespace simhost {

// More than any machine's host.json or state.json holds (a few MB with 64 drives).
inline constexpr uint64_t kOwnFileMaxBytes = 64ull << 20;

// Opens the machine's own file `path` with `flags` (O_RDONLY or O_RDWR, O_CREAT where the file
// may be made; O_CLOEXEC is added) neither through a symbolic link nor waiting on a FIFO.
// -1 when it does not exist (and O_CREAT is not given). Throws MachineError naming the file
// when it is not a regular file or cannot be opened.
int open_own_file(const std::string& path, int flags);

// All of the regular file `fd` (from open_own_file) read from its start; `fd` stays open.
// Throws MachineError naming the file when it cannot be read or exceeds kOwnFileMaxBytes.
std::string read_own_file(int fd, const std::string& path);

}  // namespace simhost
