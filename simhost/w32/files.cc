// Files and handles over the simulated machine's fs/ folders.
#include "w32/files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "simhost/w32/internal.h"
#include "simhost/w32/path_map.h"

namespace w32 {
namespace detail {
namespace {

using nlohmann::json;

// ENOENT means a missing file when the folder exists, else a missing path.
DWORD missing_error(const std::string& native) {
  // For /a/b/c.txt the folder tested is /a/b: if it is there the file is missing, otherwise the
  // path is.
  size_t cut = native.rfind('/');
  struct stat st;
  if (cut == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string parent = native.substr(0, cut);
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND;
}

// The errno value comes in as an argument because missing_error calls stat, which may overwrite
// errno itself.
DWORD error_for(int e, const std::string& native) {
  return e == ENOENT ? missing_error(native) : from_errno(e);
}

// ---- security descriptors: the permission bits a DACL grants to a new file

constexpr mode_t kDefaultFileMode = 0644;

// Callers hold its address as an opaque PSECURITY_DESCRIPTOR; all that is kept of the DACL is the
// permission bits.
struct SecurityDescriptor {
  mode_t mode;
};

// The descriptors handed out and not yet freed: a pointer that is not among them is refused.
struct Descriptors {
  // Held while a descriptor is looked up and read, so LocalFree on another thread cannot delete it
  // between the two steps.
  std::mutex mutex;
  std::set<const void*> live;
};
Descriptors& descriptors() {
  static Descriptors d;
  return d;
}

// The bits of one right ("FA", "GR", ...) for one class (shifted later); 0 for an unknown one.
mode_t right_bits(const std::string& r) {
  // The result is one octal digit of a file mode. FA and GA give 6, read and write, without the
  // execute bit. Every known right is nonzero, which leaves 0 free to mean unknown.
  if (r == "FA" || r == "GA") return 06;
  if (r == "FR" || r == "GR") return 04;
  if (r == "FW" || r == "GW") return 02;
  if (r == "FX" || r == "GX") return 01;
  return 0;
}

// Parses "D:[P][AI][AR](A;;rights;;;trustee)..." into permission bits; false when the text is
// outside what the simulated machine understands.
bool parse_sddl(const std::string& text, mode_t* mode) {
  // D:P(A;;FA;;;OW)(A;;FR;;;BU) adds 0600 for the owner and 0044 for group and others, giving
  // 0644. A bare "D:" is accepted and grants nothing, mode 0.
  if (text.rfind("D:", 0) != 0) return false;
  size_t at = 2;
  while (at < text.size() && text[at] != '(') {
    // The control flags are skipped without effect on the mode; any other text before the first
    // parenthesis refuses the whole string.
    if (text.compare(at, 2, "AI") == 0 || text.compare(at, 2, "AR") == 0) {
      at += 2;
    } else if (text[at] == 'P') {
      ++at;
    } else {
      return false;
    }
  }
  mode_t bits = 0;
  while (at < text.size()) {
    if (text[at] != '(') return false;
    const size_t end = text.find(')', at);
    if (end == std::string::npos) return false;
    // Begins with one field, so n semicolons make n + 1 fields: A;;FA;;;SY has five and splits
    // into six, with the empty ones kept in place.
    std::vector<std::string> fields(1);
    for (size_t i = at + 1; i < end; ++i) {
      if (text[i] == ';') {
        fields.emplace_back();
      } else {
        fields.back() += text[i];
      }
    }
    at = end + 1;
    // Only plain allow entries pass. A deny entry, inheritance flags or an object field refuse the
    // string, since dropping them silently would give a mode the text does not describe.
    if (fields.size() != 6 || fields[0] != "A" || !fields[1].empty() || !fields[3].empty() ||
        !fields[4].empty())
      return false;
    mode_t rights = 0;
    // Rights are two-letter codes written without a separator: FRFX becomes 4 | 1 = 5. A single
    // letter left at the end matches no code and is refused.
    for (size_t i = 0; i < fields[2].size(); i += 2) {
      const mode_t r = right_bits(fields[2].substr(i, 2));
      if (r == 0) return false;
      rights |= r;
    }
    const std::string& who = fields[5];
    if (who == "OW" || who == "CO") {
      // Owner rights move up two octal digits: 6 becomes 0600.
      bits |= rights << 6;
    } else if (who == "BU" || who == "AU" || who == "WD") {
      // These broad trustees set the group and the other digit alike, so a right of 4 becomes
      // 0044.
      bits |= (rights << 3) | rights;
    } else if (who != "SY" && who != "BA") {
      // SY and BA are accepted but add no bits, as the mode has no class for them; any other
      // trustee is refused.
      return false;
    }
  }
  *mode = bits;
  return true;
}

// The mode a new file gets from the security attributes; false for a descriptor that was not
// made by ConvertStringSecurityDescriptorToSecurityDescriptorA (or was freed).
bool creation_mode(const SECURITY_ATTRIBUTES* security, mode_t* mode) {
  *mode = kDefaultFileMode;
  // Without a descriptor the default mode stands and the call succeeds.
  if (!security || !security->lpSecurityDescriptor) return true;
  Descriptors& d = descriptors();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The address is looked up before it is dereferenced, so a foreign or freed pointer is refused
  // without being read.
  if (!d.live.count(security->lpSecurityDescriptor)) return false;
  *mode = static_cast<const SecurityDescriptor*>(security->lpSecurityDescriptor)->mode;
  return true;
}

// A handle object that owns a native descriptor. The access rights are kept beside it because the
// descriptor may allow more than the caller asked for: a truncating open without write access is
// still opened read-write, and only can_write_ stops a later write.
class File : public Object {
 public:
  File(int fd, std::string windows, bool can_read, bool can_write, bool overlapped)
      : fd_(fd),
        windows_(std::move(windows)),
        can_read_(can_read),
        can_write_(can_write),
        overlapped_(overlapped) {}
  // Runs when the last shared_ptr goes, so a call that still holds the object keeps a usable
  // descriptor.
  ~File() override { ::close(fd_); }
  const char* kind() const override { return "file"; }
  const std::string& windows_path() const { return windows_; }
  bool can_read() const { return can_read_; }
  bool can_write() const { return can_write_; }
  bool overlapped() const { return overlapped_; }
  int native_fd() const override { return fd_; }
  DWORD file_type() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FILE_TYPE_UNKNOWN;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;  // a file, a folder, a block device
  }

  DWORD read(void* buf, DWORD size, DWORD* done, const uint64_t* offset) override {
    if (!can_read_) return ERROR_ACCESS_DENIED;
    ssize_t n;
    // A signal that interrupts the call before any data arrives gives EINTR, and the read is
    // simply repeated.
    do n = offset ? ::pread(fd_, buf, size, static_cast<off_t>(*offset)) : ::read(fd_, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return from_errno(errno);
    // pread leaves the file position alone, but on Windows a read at an offset moves it for a
    // synchronous handle. Reading 100 bytes at 4096 leaves the position at 4196.
    if (offset && !overlapped_) ::lseek(fd_, static_cast<off_t>(*offset + n), SEEK_SET);
    *done = static_cast<DWORD>(n);
    return 0;
  }
  DWORD write(const void* buf, DWORD size, DWORD* done, const uint64_t* offset) override {
    if (!can_write_) return ERROR_ACCESS_DENIED;
    DWORD total = 0;
    // One write may take fewer bytes than asked, so the loop continues from total. On an error,
    // done still tells how many bytes went out before it.
    while (total < size) {
      const char* p = static_cast<const char*>(buf) + total;
      ssize_t n = offset ? ::pwrite(fd_, p, size - total, static_cast<off_t>(*offset + total))
                         : ::write(fd_, p, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *done = total;
        return from_errno(errno);
      }
      total += static_cast<DWORD>(n);
    }
    // Moves the position past the written bytes, for the same reason as in read; overlapped
    // handles have no position to keep.
    if (offset && !overlapped_) ::lseek(fd_, static_cast<off_t>(*offset + total), SEEK_SET);
    *done = total;
    return 0;
  }
  DWORD seek(int64_t distance, DWORD method, uint64_t* position) override {
    off_t base = 0;
    // On a pipe this gives -1, which the test for a negative base below turns into an error.
    // FILE_BEGIN matches neither branch and keeps base 0.
    if (method == FILE_CURRENT) base = ::lseek(fd_, 0, SEEK_CUR);
    if (method == FILE_END) {
      struct stat st;
      if (::fstat(fd_, &st) != 0) return from_errno(errno);
      base = st.st_size;
    }
    if (base < 0) return from_errno(errno);
    int64_t target = static_cast<int64_t>(base) + distance;
    // With the position at 100, a distance of -150 gives -50 and is refused before anything moves.
    // A target past the end is allowed, and the file grows only when something is written there.
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return from_errno(errno);
    *position = static_cast<uint64_t>(target);
    return 0;
  }
  DWORD size(uint64_t* bytes) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return from_errno(errno);
    *bytes = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  DWORD flush() override {
    if (!can_write_) return ERROR_ACCESS_DENIED;
    if (::fsync(fd_) != 0) return from_errno(errno);
    return 0;
  }
  DWORD numa_node(USHORT* node) override {
    *node = 0;
    return 0;
  }
  // A file counts as signalled at all times, so a wait on it returns at once whatever the timeout.
  DWORD wait(DWORD, DWORD*) override { return WAIT_OBJECT_0; }

 private:
  int fd_;
  std::string windows_;
  bool can_read_, can_write_, overlapped_;
};

// The Windows path of a handle's object for fault subjects and the journal.
std::string subject_of(const Object& o) {
  // Only files have a path; any other object goes by its kind, so a fault rule or a journal reader
  // sees that word instead.
  if (auto* f = dynamic_cast<const File*>(&o)) return f->windows_path();
  return o.kind();
}

// Sets the error without a journal entry. Inside create_file, use done once the arguments are
// gathered, unless a violation was recorded instead.
HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Common body of CreateFileA and CreateFileW. It checks the arguments, applies an injected fault,
// resolves the path and then opens a device, a folder or a file. The call argument carries the
// public function's name, under which faults are looked up and results journaled.
HANDLE create_file(const std::string& path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                   const char* call) {
  auto m = machine();
  if (!m) return fail_handle(ERROR_NOT_READY);
  simhost::StateStore::SnapshotScope one_state;  // the fault check and the open see one state
  json args = {{"path", path},
               {"access", hex_text(access)},
               {"share", hex_text(share)},
               {"disposition", disposition},
               {"flags", hex_text(flags)}};
  // Journals the outcome and sets the last error in one place. SetLastError comes after record, so
  // nothing done while journaling can change the error the caller sees.
  auto done = [&](HANDLE h, DWORD error) {
    record(m.get(), call, args,
           h == INVALID_HANDLE_VALUE ? json{{"error", error}} : json{{"handle", handle_text(h)}});
    SetLastError(error);
    return h;
  };
  if (security && security->nLength != sizeof(SECURITY_ATTRIBUTES)) {
    m->journal().record_violation(call, args, {{"error", ERROR_INVALID_PARAMETER}},
                                  "SECURITY_ATTRIBUTES.nLength is not 24");
    return fail_handle(ERROR_INVALID_PARAMETER);
  }
  // The five dispositions are consecutive, CREATE_NEW being the lowest and TRUNCATE_EXISTING the
  // highest, so two comparisons cover them.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return done(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
  // Checked before the path is resolved, so a fault can be set on a name that does not exist.
  if (auto hit = simhost::hit_fault(*m, call, path)) return done(INVALID_HANDLE_VALUE, hit->error);

  const bool inherit = security && security->bInheritHandle;
  ResolvedPath r = resolve_path(*m, path);
  if (r.kind == ResolvedPath::kInvalid) return done(INVALID_HANDLE_VALUE, r.error);
  if (r.kind == ResolvedPath::kDevice) {
    DeviceOpen req{*m, r.device, access, share, disposition, flags, m};
    // Each opener is asked in turn. ERROR_FILE_NOT_FOUND means the device is not its own and the
    // next is tried; any other error ends the search, so an opener that knows the device must not
    // fail with that code.
    for (const auto& opener : device_openers()) {
      DWORD error = ERROR_FILE_NOT_FOUND;
      auto obj = opener(req, &error);
      if (obj) return done(add_handle(std::move(obj), inherit), ERROR_SUCCESS);
      if (error != ERROR_FILE_NOT_FOUND) return done(INVALID_HANDLE_VALUE, error);
    }
    return done(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
  }

  const bool can_read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  const bool can_write =
      access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // The append right alone makes each write go to the end of the file; together with a general
  // write right it changes nothing.
  const bool append_only =
      (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
  // Truncating an existing file requires write access from the caller, whereas CREATE_ALWAYS is
  // let through without it and handled at the open below.
  if (disposition == TRUNCATE_EXISTING && !can_write)
    return done(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);

  struct stat st;
  // The ELOOP test that follows reads errno from this call, so no other call may come between
  // them.
  const bool exists = ::stat(r.native.c_str(), &st) == 0;
  // A link that leads round in a circle is no missing file: Windows cannot resolve its name.
  if (!exists && errno == ELOOP) return done(INVALID_HANDLE_VALUE, ERROR_CANT_RESOLVE_FILENAME);
  if (exists && S_ISDIR(st.st_mode)) {
    // What remains is a folder opened without write access, with the backup flag, and with
    // OPEN_EXISTING or OPEN_ALWAYS.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || can_write || disposition == CREATE_NEW ||
        disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
      return done(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
    int fd = ::open(r.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return done(INVALID_HANDLE_VALUE, from_errno(errno));
    // The handle gets neither right, even if reading was asked for, so ReadFile and WriteFile on a
    // folder end in ERROR_ACCESS_DENIED.
    return done(add_handle(std::make_shared<File>(fd, r.windows, false, false, false), inherit),
                ERROR_SUCCESS);
  }
  // This gives the Windows error in the usual case; O_EXCL below still catches a file that appears
  // after the stat.
  if (exists && disposition == CREATE_NEW) return done(INVALID_HANDLE_VALUE, ERROR_FILE_EXISTS);
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
    return done(INVALID_HANDLE_VALUE, missing_error(r.native));

  // With neither right the file is opened read-only, since open needs some mode, and File then
  // refuses the reads.
  int oflags = O_CLOEXEC | (can_write ? (can_read ? O_RDWR : O_WRONLY) : O_RDONLY);
  if (append_only) oflags |= O_APPEND;
  if (disposition == CREATE_NEW) oflags |= O_CREAT | O_EXCL;
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) oflags |= O_CREAT;
  if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
    // Only the native open is widened. can_write stays false in the File, so the caller still
    // cannot write through the handle.
    if (!can_write) oflags = (oflags & ~O_RDONLY) | O_RDWR;  // truncation needs a writable open
    oflags |= O_TRUNC;
  }
  // O_DSYNC makes each write return only after its data has reached storage, which is what
  // write-through promises.
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  // The mode counts only if open creates the file, yet a bad descriptor is refused even when the
  // file already exists.
  mode_t mode = kDefaultFileMode;
  if (!creation_mode(security, &mode)) {
    m->journal().record_violation(call, args, {{"error", ERROR_INVALID_PARAMETER}},
                                  "lpSecurityDescriptor is no security descriptor");
    return fail_handle(ERROR_INVALID_PARAMETER);
  }
  // Never waits at the open: a FIFO opens at once (GetFileType tells it; for writing without
  // a reader it fails); a regular file reads and writes as if the flag were not given, and
  // loses it again below.
  int fd = ::open(r.native.c_str(), oflags | O_NONBLOCK, mode);
  // ENOENT is still possible here when the file was to be created: its folder may be missing, and
  // error_for tells the two cases apart.
  if (fd < 0) return done(INVALID_HANDLE_VALUE, error_for(errno, r.native));
  struct stat opened;
  // The type is taken from the open descriptor, not the earlier stat, as the path may name
  // something else by now. A FIFO keeps the flag, so its reads do not wait for data.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  HANDLE h = add_handle(
      std::make_shared<File>(fd, r.windows, can_read, can_write, flags & FILE_FLAG_OVERLAPPED),
      inherit);
  // The handle is valid in both cases; the last error merely tells the caller that the file was
  // there before. This relies on exists being taken ahead of the open, which may create the file.
  const bool reports_existing =
      exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  return done(h, reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
}

// Looks a handle up for a data call; sets the error and returns nullptr when it names nothing.
std::shared_ptr<Object> object_for(HANDLE h) {
  // The returned shared_ptr keeps the object alive for the whole call, even if the handle is
  // removed meanwhile.
  auto e = find_handle(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return e->object;
}

// transfer, seek_object and FlushFileBuffers take a null machine when this is false, so console
// traffic skips both the journal and the injected faults.
bool journaled(const Object& o) {
  return std::strcmp(o.kind(), "console") != 0;
}

}  // namespace
}  // namespace detail

using namespace detail;

// No machine, a device name and an invalid path all give an empty string, so callers need just one
// test.
std::string native_path(const std::string& windows_path) {
  auto m = path_machine();
  if (!m) return {};
  ResolvedPath r = resolve_path(*m, windows_path);
  return r.kind == ResolvedPath::kFile ? r.native : std::string();
}

// Turns a Windows program name into the native one: /x/Run.EXE becomes /x/Run, in any letter case.
// The length is tested first because the index size() - 5 would wrap around on a shorter path.
std::string native_program_path(const std::string& windows_path) {
  std::string path = native_path(windows_path);
  // A name before the suffix: a file named ".exe" alone keeps its name.
  if (path.size() > 4 && path[path.size() - 5] != '/' &&
      strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0)
    path.resize(path.size() - 4);
  return path;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
  if (!text || !descriptor || revision != SDDL_REVISION_1) return fail(ERROR_INVALID_PARAMETER);
  mode_t mode = 0;
  if (!parse_sddl(text, &mode)) return fail(ERROR_INVALID_PARAMETER);
  // The caller owns the descriptor until LocalFree. It enters the live set before its address is
  // given out, as creation_mode refuses an address that is not there.
  auto* made = new SecurityDescriptor{mode};
  {
    Descriptors& d = descriptors();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.live.insert(made);
  }
  *descriptor = made;
  if (size) *size = sizeof(SecurityDescriptor);
  return TRUE;
}

// Follows the Windows convention: null means freed, and getting the same pointer back means
// failure.
HLOCAL LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  Descriptors& d = descriptors();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The erase is both the check and the claim: a second free of the same pointer finds nothing and
  // cannot delete it twice.
  if (!d.live.erase(memory)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  delete static_cast<SecurityDescriptor*>(memory);
  return nullptr;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (!path) return fail_handle(ERROR_INVALID_PARAMETER);
  return create_file(path, access, share, security, disposition, flags, "CreateFileA");
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (!path) return fail_handle(ERROR_INVALID_PARAMETER);
  // The path is narrowed and then treated alike, but the separate call name lets faults and the
  // journal tell the two variants apart.
  return create_file(narrow(path), access, share, security, disposition, flags, "CreateFileW");
}

namespace {

// Common body of ReadFile and WriteFile. A non-null rbuf selects a read, anything else a write, so
// the caller must pass only one of the two buffers.
BOOL transfer(const char* call, HANDLE h, void* rbuf, const void* wbuf, DWORD size, LPDWORD done,
              LPOVERLAPPED ov) {
  auto obj = object_for(h);
  if (!obj) return FALSE;
  // The byte count needs somewhere to go: done, the OVERLAPPED, or both.
  if (!done && !ov) return fail(ERROR_INVALID_PARAMETER);
  if (size > 0 && !rbuf && !wbuf) return fail(ERROR_NOACCESS);
  // An overlapped file handle has no position to go by, so each transfer must bring its own
  // offset.
  if (auto* f = dynamic_cast<File*>(obj.get()); f && f->overlapped() && !ov)
    return fail(ERROR_INVALID_PARAMETER);
  auto m = journaled(*obj) ? machine() : nullptr;
  simhost::StateStore::SnapshotScope one_state;
  uint64_t offset = 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 16 give 0x100000010.
  if (ov) offset = static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32 | ov->u.s.Offset;
  nlohmann::json args = {{"handle", handle_text(h)}, {"object", subject_of(*obj)}, {"size", size}};
  if (ov) args["offset"] = offset;
  DWORD n = 0, error = 0;
  if (m) {
    // An injected fault takes the place of the transfer: no data moves and n stays 0.
    if (auto hit = simhost::hit_fault(*m, call, subject_of(*obj))) error = hit->error;
  }
  if (!error)
    error = rbuf ? obj->read(rbuf, size, &n, ov ? &offset : nullptr)
                 : obj->write(wbuf, size, &n, ov ? &offset : nullptr);
  if (m)
    record(m.get(), call, args,
           error ? nlohmann::json{{"error", error}} : nlohmann::json{{"done", n}});
  // On failure done reads 0 even if part of a write went out; the partial count is still found in
  // InternalHigh.
  if (done) *done = error ? 0 : n;
  if (ov) {
    ov->Internal = error ? 0xC0000001u : 0;
    ov->InternalHigh = n;
  }
  if (error) return fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
  if (size > 0 && !buffer) return fail(ERROR_NOACCESS);
  // A zero-size read may come with a null buffer. The address of size stands in for it, because
  // transfer recognises a read by a non-null rbuf.
  return transfer("ReadFile", file, buffer ? buffer : static_cast<void*>(&size), nullptr, size,
                  done, ov);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
  if (size > 0 && !buffer) return fail(ERROR_NOACCESS);
  return transfer("WriteFile", file, nullptr, buffer ? buffer : static_cast<const void*>(&size),
                  size, done, ov);
}

namespace {
// Returns the error code so that each caller can report it in its own form. The position is
// meaningful only when the result is 0.
DWORD seek_object(const char* call, HANDLE h, int64_t distance, DWORD method, uint64_t* pos) {
  auto obj = object_for(h);
  if (!obj) return ERROR_INVALID_HANDLE;
  // The methods run from 0 to FILE_END and the type is unsigned, so one upper bound is enough.
  if (method > FILE_END) return ERROR_INVALID_PARAMETER;
  auto m = journaled(*obj) ? machine() : nullptr;
  simhost::StateStore::SnapshotScope one_state;
  DWORD error = 0;
  if (m) {
    if (auto hit = simhost::hit_fault(*m, call, subject_of(*obj))) error = hit->error;
  }
  if (!error) error = obj->seek(distance, method, pos);
  if (m)
    record(m.get(), call,
           {{"handle", handle_text(h)},
            {"object", subject_of(*obj)},
            {"distance", distance},
            {"method", method}},
           error ? nlohmann::json{{"error", error}} : nlohmann::json{{"position", *pos}});
  return error;
}
}  // namespace

DWORD SetFilePointer(HANDLE file, LONG low, PLONG high, DWORD method) {
  // With high given, the halves are joined as unsigned values so that the sign of low does not
  // spill into the upper word: high -1 and low -16 make -16. Without it, low is sign-extended by
  // itself.
  int64_t distance =
      high ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32 |
                                  static_cast<uint32_t>(low))
           : static_cast<int64_t>(low);
  uint64_t pos = 0;
  // FILE_BEGIN needs no check here, since a lone low word cannot exceed 0x7FFFFFFF.
  if (!high && method != FILE_BEGIN) {
    // The result must fit the 32-bit return value; check before moving.
    auto obj = find_handle(file);
    // Seeking by 0 on the object itself reads the position without a journal entry or a fault.
    // From 0xFFFFFFF0, a distance of 0x20 would give 0x100000010 and is refused while the position
    // is still unchanged.
    uint64_t cur = 0;
    if (obj && method == FILE_CURRENT && obj->object->seek(0, FILE_CURRENT, &cur) == 0 &&
        static_cast<int64_t>(cur) + distance > 0xFFFFFFFELL) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
  }
  DWORD error = seek_object("SetFilePointer", file, distance, method, &pos);
  if (error) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  if (!high && pos > 0xFFFFFFFEull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A position of 0x1FFFFFFFF stores 1 here and returns 0xFFFFFFFF, the same bits as the failure
  // value.
  if (high) *high = static_cast<LONG>(pos >> 32);
  // A success leaves the last error alone, except where the low word is the failure value:
  // then NO_ERROR tells the two apart.
  if (static_cast<DWORD>(pos) == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return static_cast<DWORD>(pos);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD method) {
  uint64_t pos = 0;
  // The position goes out through a pointer, so no value is reserved for failure and no 32-bit
  // limit applies.
  DWORD error = seek_object("SetFilePointerEx", file, distance.QuadPart, method, &pos);
  if (error) return fail(error);
  if (new_position) new_position->QuadPart = static_cast<LONGLONG>(pos);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto obj = object_for(file);
  if (!obj) return FALSE;
  if (!size) return fail(ERROR_NOACCESS);
  uint64_t n = 0;
  DWORD error = obj->size(&n);
  if (error) return fail(error);
  size->QuadPart = static_cast<LONGLONG>(n);
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  auto obj = object_for(file);
  if (!obj) return FILE_TYPE_UNKNOWN;
  // FILE_TYPE_UNKNOWN can also be a real answer, so NO_ERROR tells it from a bad handle.
  SetLastError(NO_ERROR);
  return obj->file_type();
}

BOOL GetNumaNodeNumberFromHandle(HANDLE file, PUSHORT node) {
  auto obj = object_for(file);
  if (!obj) return FALSE;
  if (!node) return fail(ERROR_NOACCESS);
  // Faults apply here to every kind of object, consoles included, and record is called for neither
  // outcome.
  if (auto m = machine()) {
    if (auto hit = simhost::hit_fault(*m, "GetNumaNodeNumberFromHandle", subject_of(*obj)))
      return fail(hit->error);
  }
  DWORD error = obj->numa_node(node);
  return error ? fail(error) : TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto obj = object_for(file);
  if (!obj) return FALSE;
  auto m = journaled(*obj) ? machine() : nullptr;
  simhost::StateStore::SnapshotScope one_state;
  DWORD error = 0;
  if (m) {
    if (auto hit = simhost::hit_fault(*m, "FlushFileBuffers", subject_of(*obj))) error = hit->error;
  }
  // A fault replaces the flush, but the journal still gets its entry with that error.
  if (!error) error = obj->flush();
  if (m)
    record(m.get(), "FlushFileBuffers",
           {{"handle", handle_text(file)}, {"object", subject_of(*obj)}},
           error ? nlohmann::json{{"error", error}} : nlohmann::json{{"ok", true}});
  if (error) return fail(error);
  return TRUE;
}

namespace {
// Resolves a path for the by-name calls; nullptr-machine or bad paths set the error.
bool file_path(const char* call, LPCSTR path, std::string* native,
               std::shared_ptr<const simhost::Machine>* out) {
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  auto m = machine();
  if (!m) return fail(ERROR_NOT_READY);
  // A fault is journaled here because the callers return at once when this fails and record only
  // what they did themselves.
  if (auto hit = simhost::hit_fault(*m, call, path)) {
    record(m.get(), call, {{"path", path}}, {{"error", hit->error}});
    return fail(hit->error);
  }
  ResolvedPath r = resolve_path(*m, path);
  // Devices can be opened but not deleted, moved or inspected by name, so no native path is given
  // out for them.
  if (r.kind == ResolvedPath::kDevice) return fail(ERROR_ACCESS_DENIED);
  if (r.kind != ResolvedPath::kFile) return fail(r.error);
  *native = r.native;
  *out = m;
  return true;
}

// A rename changes the folder's entries, so syncing the folder is what makes it last through a
// crash. This is best effort: a folder that cannot be opened is passed over, as the rename itself
// has already succeeded.
void sync_parent(const std::string& native) {
  size_t cut = native.rfind('/');
  if (cut == std::string::npos) return;
  int fd = ::open(native.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

BOOL DeleteFileA(LPCSTR path) {
  std::string native;
  std::shared_ptr<const simhost::Machine> m;
  if (!file_path("DeleteFileA", path, &native, &m)) return FALSE;
  struct stat st;
  DWORD error = 0;
  // lstat looks at the link itself, so a link to a folder is removed like a file while a real
  // folder is refused.
  if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;
  } else if (::unlink(native.c_str()) != 0) {
    error = error_for(errno, native);
  }
  record(m.get(), "DeleteFileA", {{"path", path}},
         error ? nlohmann::json{{"error", error}} : nlohmann::json{{"ok", true}});
  return error ? fail(error) : TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) {
  std::string from, to;
  std::shared_ptr<const simhost::Machine> m;
  if (!replacement) return fail(ERROR_INVALID_PARAMETER);  // delay-until-reboot is not simulated
  // Both names are resolved and checked for faults before anything is touched, so a fault on the
  // second leaves the source in place.
  if (!file_path("MoveFileExA", existing, &from, &m) ||
      !file_path("MoveFileExA", replacement, &to, &m))
    return FALSE;
  DWORD error = 0;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    error = error_for(errno, from);
  } else if (::lstat(to.c_str(), &st) == 0 &&
             (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(st.st_mode))) {
    // Here st describes the target. A folder is refused even with the replace flag, while a file
    // gets here only without it.
    error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    // The source was seen a moment ago, so a missing path is looked for on the target's side.
    error = error_for(errno, to);
  } else if (flags & MOVEFILE_WRITE_THROUGH) {
    sync_parent(to);
  }
  record(m.get(), "MoveFileExA", {{"from", existing}, {"to", replacement}, {"flags", flags}},
         error ? nlohmann::json{{"error", error}} : nlohmann::json{{"ok", true}});
  return error ? fail(error) : TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  std::string native;
  std::shared_ptr<const simhost::Machine> m;
  if (!file_path("CreateDirectoryA", path, &native, &m)) return FALSE;
  // For mkdir, ENOENT concerns a folder above the new one, so it maps straight to a missing path
  // without the help of missing_error.
  if (::mkdir(native.c_str(), 0755) != 0)
    return fail(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                  : from_errno(errno));
  return TRUE;
}

BOOL SetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
  // The DACL is the only part of a descriptor that file modes can express, so a request without it
  // is refused.
  if (!(info & DACL_SECURITY_INFORMATION)) return fail(ERROR_INVALID_PARAMETER);
  // The descriptor is wrapped in attributes so that creation_mode can check that it is live and
  // read its mode.
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  mode_t mode = 0;
  // A null descriptor is caught first, because creation_mode would accept it and supply the
  // default mode.
  if (!descriptor || !creation_mode(&security, &mode)) return fail(ERROR_INVALID_PARAMETER);
  std::string native;
  std::shared_ptr<const simhost::Machine> m;
  if (!file_path("SetFileSecurityA", path, &native, &m)) return FALSE;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return fail(error_for(errno, native));
  // Copies each class's read bit onto its execute bit, so for a folder 0644 becomes 0755 and 0600
  // becomes 0700.
  if (S_ISDIR(st.st_mode)) mode |= (mode & 0444) >> 2;  // a readable folder can be searched
  if (::chmod(native.c_str(), mode) != 0) return fail(error_for(errno, native));
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path) {
  std::string native;
  std::shared_ptr<const simhost::Machine> m;
  if (!file_path("GetFileAttributesA", path, &native, &m)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    // Saved at once, because the lstat below may overwrite errno and the error reported must be
    // that of stat.
    const int e = errno;
    // As on Windows, a link is not followed here: one that leads nowhere (or round in a
    // circle) still stands at the path.
    if (::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return FILE_ATTRIBUTE_REPARSE_POINT;
    SetLastError(error_for(e, native));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // The owner's write bit alone decides: 0644 is normal and 0444 is read-only.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

}  // namespace w32
