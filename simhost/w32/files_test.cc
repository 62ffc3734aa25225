/*
 * Drives the simulated Windows file calls on a temporary machine whose drive C is the folder fs/C
 * below its root. Most tests act through Windows paths and then check both sides: the handle or
 * BOOL with its last error, and what Linux sees at the mapped path through stat, exists or a plain
 * read. The last error is read right after the call it belongs to, before CloseHandle or another
 * call can replace it. Refused calls are also checked for what they leave behind: no new file,
 * unchanged content or a journal line. Process-wide state such as the umask, the standard output
 * handle and ZOLVA_SIMHOST is put back at a test's end.
 */
#include "w32/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/settings.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the bytes as they are, with no line-end translation. A file that cannot be opened also
// gives "", so comparing with "" does not prove that the file exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so files made by one test are not seen by the
// next.
class Files : public ::testing::Test {
 protected:
  simhost::TempMachine m;
  // Built from m.root(), so it must stay declared after m: members are initialised in declaration
  // order.
  std::string conf = m.root() + "/fs/C/Program Files/Quorvantine/conf";
  // Opens with share mode 0 and no security attributes; tests that need attributes call
  // CreateFileA themselves.
  HANDLE open(const char* path, DWORD access, DWORD disposition,
              DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(path, access, 0, nullptr, disposition, flags, nullptr);
  }
};

TEST_F(Files, NativePathMapsWindowsPaths) {
  const std::string c = m.root() + "/fs/C";
  // Windows name, then the exact Linux path. An empty result means the name maps to no file: a
  // device, a drive the machine lacks, a forbidden character or a network share. In
  // "\Windows\..\..\..\etc\passwd" the first ".." removes Windows and the other two stay at the
  // drive's root, which leaves etc/passwd. Dots and spaces at the end of a name are dropped, so
  // "trailing. . " becomes "trailing".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\Quorvantine\\conf\\zolva.conf", conf + "/zolva.conf"},
      {"C:/Program Files/Quorvantine/l10n/en-us.json",
       c + "/Program Files/Quorvantine/l10n/en-us.json"},
      {"c:\\PROGRAM FILES\\quorvantine\\CONF\\new.txt",
       conf + "/new.txt"},                                          // existing parts by case
      {"C:\\Windows\\..\\..\\..\\etc\\passwd", c + "/etc/passwd"},  // never above the drive
      {"\\Program Files\\.\\x", c + "/Program Files/x"},            // current drive
      {"notes.txt", c + "/Windows/System32/notes.txt"},             // current folder
      {"\\\\?\\C:\\Windows", c + "/Windows"},
      {"C:\\Windows\\trailing. . ", c + "/Windows/trailing"},
      {"\\\\.\\PHYSICALDRIVE0", ""},
      {"\\\\?\\scsi#disk&ven_nvme#x", ""},
      {"Q:\\x", ""},
      {"C:\\bad|name", ""},
      {"\\\\server\\share\\x", ""},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the printed name tells
  // which row failed.
  for (const auto& [win, want] : cases) EXPECT_EQ(native_path(win), want) << win;
}

// A program is started by its Linux program, which has no ".exe".
TEST_F(Files, NativeProgramPathDropsTheSuffix) {
  const std::string bin = m.root() + "/fs/C/Program Files/Quorvantine/bin";
  // The suffix goes in either case, but only from the end of the name, so "tool.exe.txt" stays
  // whole. A file called just ".exe" keeps it, as nothing would be left of the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\Quorvantine\\bin\\zolva_server.exe", bin + "/zolva_server"},
      {"C:\\Program Files\\Quorvantine\\bin\\zolva_server.EXE", bin + "/zolva_server"},
      {"C:\\Program Files\\Quorvantine\\bin\\zolva_server", bin + "/zolva_server"},
      {"C:\\Program Files\\Quorvantine\\bin\\.exe", bin + "/.exe"},
      {"C:\\Program Files\\Quorvantine\\bin\\tool.exe.txt", bin + "/tool.exe.txt"},
      {"\\\\.\\PHYSICALDRIVE0", ""},
  };
  for (const auto& [win, want] : cases) EXPECT_EQ(native_program_path(win), want) << win;
}

// A FIFO or a device node at a file's name: opened at once (a FIFO without a writer would
// otherwise hold the open forever), and told apart from a file by GetFileType.
TEST_F(Files, SpecialFilesOpenWithoutWaitingAndShowTheirType) {
  ASSERT_EQ(::mkfifo((conf + "/pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", conf + "/zero");
  std::ofstream(conf + "/plain") << "text";
  // The type is that of the thing reached: "zero" is a symbolic link, yet it must answer as the
  // character device it points to.
  struct Case {
    const char* path;
    DWORD type;
  } cases[] = {
      {"C:\\Program Files\\Quorvantine\\conf\\pipe", FILE_TYPE_PIPE},
      {"C:\\Program Files\\Quorvantine\\conf\\zero", FILE_TYPE_CHAR},
      {"C:\\Program Files\\Quorvantine\\conf\\plain", FILE_TYPE_DISK},
  };
  for (const auto& c : cases) {
    HANDLE h = open(c.path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetFileType(h), c.type) << c.path;
    // FILE_TYPE_UNKNOWN can be a real answer as well as a failure, and only the last error
    // separates them, so a successful call has to leave NO_ERROR.
    EXPECT_EQ(GetLastError(), NO_ERROR) << c.path;
    char buf[8];
    // Starts away from 0, so that the 0 expected from the pipe proves ReadFile stored a count.
    DWORD got = 99;
    if (c.type == FILE_TYPE_PIPE) {  // no writer: at its end at once
      EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
      EXPECT_EQ(got, 0u);
    }
    if (c.type == FILE_TYPE_DISK) {  // a file reads as it did
      EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
      EXPECT_EQ(std::string(buf, got), "text");
    }
    CloseHandle(h);
  }
  // For writing, a FIFO without a reader does not open (instead of waiting for one).
  EXPECT_EQ(open("C:\\Program Files\\Quorvantine\\conf\\pipe", GENERIC_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  // A number that names no open handle: the type is again FILE_TYPE_UNKNOWN, but this time with an
  // error.
  EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(uintptr_t{0x7777})), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The rows run in order on the same folder, and have.txt must come through all of them with its
// text intact, which is checked after the loop.
TEST_F(Files, Dispositions) {
  struct Case {
    const char* path;
    DWORD access, disposition;
    bool ok;
    DWORD error;  // last error after the call
  };
  std::ofstream(conf + "/have.txt") << "old";
  // Success and last error are separate results: OPEN_ALWAYS on have.txt succeeds and still
  // reports ERROR_ALREADY_EXISTS. A missing file gives ERROR_FILE_NOT_FOUND, a missing folder on
  // the way ERROR_PATH_NOT_FOUND. TRUNCATE_EXISTING is refused because the row asks for read
  // access alone, and 9 is no disposition at all.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_READ, OPEN_EXISTING, true, 0},
      {"C:\\Program Files\\Quorvantine\\conf\\none.txt", GENERIC_READ, OPEN_EXISTING, false,
       ERROR_FILE_NOT_FOUND},
      {"C:\\Program Files\\Quorvantine\\nofolder\\x.txt", GENERIC_WRITE, CREATE_ALWAYS, false,
       ERROR_PATH_NOT_FOUND},
      {"C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_WRITE, CREATE_NEW, false,
       ERROR_FILE_EXISTS},
      {"C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_WRITE, OPEN_ALWAYS, true,
       ERROR_ALREADY_EXISTS},
      {"C:\\Program Files\\Quorvantine\\conf\\fresh.txt", GENERIC_WRITE, OPEN_ALWAYS, true, 0},
      {"C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_READ, TRUNCATE_EXISTING, false,
       ERROR_INVALID_PARAMETER},
      {"C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_READ, 9, false,
       ERROR_INVALID_PARAMETER},
      {"C:\\Program Files\\Quorvantine\\conf", GENERIC_READ, OPEN_EXISTING, false,
       ERROR_ACCESS_DENIED},
      {"C:\\Program Files\\Quorvantine\\conf\\a*b", GENERIC_READ, OPEN_EXISTING, false,
       ERROR_INVALID_NAME},
      {"\\\\.\\NOSUCHDEVICE", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // A marker value: rows that expect 0 then prove that a successful open clears the last error
    // instead of leaving an older one.
    SetLastError(12345);
    HANDLE h = open(c.path, c.access, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.path << " " << c.disposition;
    EXPECT_EQ(GetLastError(), c.error) << c.path << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
  // Neither the refused calls nor OPEN_ALWAYS with write access may have truncated the file.
  EXPECT_EQ(slurp(conf + "/have.txt"), "old");
  HANDLE h = open("C:\\Program Files\\Quorvantine\\conf\\have.txt", GENERIC_WRITE, CREATE_ALWAYS);
  // CREATE_ALWAYS succeeds on an existing file, empties it and reports that it was there.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(slurp(conf + "/have.txt"), "");
}

// One handle is carried through the first part, so the steps depend on the file position left by
// those before them.
TEST_F(Files, ReadWriteSeekAndRefusals) {
  HANDLE h = open("C:\\Program Files\\Quorvantine\\conf\\f.bin", GENERIC_READ | GENERIC_WRITE,
                  CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LONG high = 0;
  // "hello " is six bytes, so offset 6 is the "w" of "world".
  EXPECT_EQ(SetFilePointer(h, 6, &high, FILE_BEGIN), 6u);
  char buf[16] = {0};
  // Asks for 16 bytes where 5 remain: a short read is a success, and n alone tells how much of buf
  // is valid.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file: success with nothing

  // A read at an offset given in an OVERLAPPED.
  OVERLAPPED ov{};
  // Counted from the start of the file: bytes 2 to 4 of "hello world" are "llo", although the last
  // read had reached the end.
  ov.u.s.Offset = 2;
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "llo");

  // Seeks: before the start, and past 4 GiB without the high word.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The high word 1 and low word 5 make 4294967296 + 5 = 4294967301, far past the end of the file;
  // a seek there is allowed.
  high = 1;
  EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  // Moves by nothing, just to ask for the position. 4294967301 does not fit in the 32-bit result
  // and there is no place for the high word, so the call fails instead of returning a cut-off 5.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Two different refusals: a null buffer is a memory access error, while a null count without an
  // OVERLAPPED is a wrong parameter.
  EXPECT_FALSE(ReadFile(h, nullptr, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_FALSE(ReadFile(h, buf, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  // The first close took the handle out of use, so closing it again and writing through it both
  // fail as an invalid handle.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Access rights are honoured.
  h = open("C:\\Program Files\\Quorvantine\\conf\\f.bin", GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access, so it is refused on this read-only handle just as the write is.
  EXPECT_FALSE(FlushFileBuffers(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = open("C:\\Program Files\\Quorvantine\\conf\\f.bin", GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Starts at 9 so that the 0 has to come from the call, which also works on a handle without read
  // access.
  USHORT node = 9;
  EXPECT_TRUE(GetNumaNodeNumberFromHandle(h, &node));
  EXPECT_EQ(node, 0);
  CloseHandle(h);
}

TEST_F(Files, BadSecurityAttributesAreAViolation) {
  SECURITY_ATTRIBUTES sa{};
  // The structure's real size is 24 in a 64-bit program. The wrong length must stop the call
  // before it creates anything.
  sa.nLength = 12;
  HANDLE h = CreateFileA("C:\\x.txt", GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Read straight after the call, because the test expects the violation to be the journal's last
  // line.
  auto lines = simhost::Machine::current()->journal().read_all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["violation"], "SECURITY_ATTRIBUTES.nLength is not 24");
  EXPECT_FALSE(fs::exists(m.root() + "/fs/C/x.txt"));
}

// A security descriptor decides the permissions of a file it creates; without one a new file
// is 0644. An existing file keeps its own.
TEST_F(Files, SecurityDescriptorsGiveTheModeOfNewFiles) {
  // The umask takes bits from the mode of a new file, so it is fixed here to make the expected
  // modes independent of the environment.
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* sddl;
    unsigned mode;
  };
  // Full access for the owner (OW or CO) gives a file 6, without the execute bit. Read access for
  // everyone (WD) or for users (BU) gives 4 to group and others alike, hence 0644. SY and BA add
  // no bits, so a list of those two alone leaves 0000.
  const Case cases[] = {
      {"D:P(A;;FA;;;OW)", 0600},
      {"D:PAI(A;;FA;;;OW)(A;;FA;;;SY)", 0600},
      {"D:(A;;FA;;;CO)(A;;FR;;;WD)", 0644},
      {"D:P(A;;GRGW;;;OW)(A;;GR;;;BU)", 0644},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", 0000},
  };
  // Keeps the nine permission bits and drops the file type. A failed stat is reported here, since
  // the zeroed st would otherwise pass for the mode 0000 that one case expects.
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<unsigned>(st.st_mode & 0777);
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    // The conversion allocates the descriptor; it stays in use for both creates below and is
    // released with LocalFree at the end of the round.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd, &size));
    EXPECT_GT(size, 0u);
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    // A new name each round (m0, m1 and so on), as CREATE_NEW fails on an existing file.
    const std::string name = "C:\\Program Files\\Quorvantine\\conf\\m" + std::to_string(n++);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(mode_of(native_path(name)), c.mode);
    // Opening it again with another descriptor changes nothing.
    ::chmod(native_path(name).c_str(), 0640);
    // None of the cases yields 0640, so finding it afterwards shows that the descriptor was not
    // applied. The chmod also gives the owner write access to the file created with 0000.
    h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(mode_of(native_path(name)), 0640u);
    EXPECT_EQ(LocalFree(sd), nullptr);
  }
  HANDLE h = open("C:\\Program Files\\Quorvantine\\conf\\plain", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(mode_of(conf + "/plain"), 0644u);
  ::umask(old_umask);
}

TEST_F(Files, UnknownSecurityDescriptorsAreRefused) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // In order: empty text, an owner but no access list, an unknown list flag, a missing closing
  // bracket, a deny entry, an unknown right, a numeric account id and inheritance flags.
  for (const char* bad : {"", "O:BA", "D:X(A;;FA;;;OW)", "D:(A;;FA;;;OW", "D:(D;;FA;;;OW)",
                          "D:(A;;ZZ;;;OW)", "D:(A;;FA;;;S-1-5-32-544)", "D:(A;OICI;FA;;;OW)"}) {
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(bad, SDDL_REVISION_1, &sd, nullptr))
        << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
  }
  // The text is valid, as the next conversion shows; only the revision number 2 is refused.
  EXPECT_FALSE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", 2, &sd, nullptr));
  // A pointer that is no descriptor (or one already freed) fails the create, which is recorded.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  EXPECT_EQ(LocalFree(sd), nullptr);
  // LocalFree returns the pointer itself when it fails, so this shows that a second free is
  // noticed.
  EXPECT_EQ(LocalFree(sd), sd);
  // The length is right this time, so the call gets as far as checking the descriptor.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE h = CreateFileA("C:\\y.txt", GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(simhost::Machine::current()->journal().read_all().back()["violation"],
            "lpSecurityDescriptor is no security descriptor");
  EXPECT_FALSE(fs::exists(m.root() + "/fs/C/y.txt"));
}

TEST_F(Files, SetFileSecurityReplacesThePermissions) {
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<unsigned>(st.st_mode & 0777);
  };
  const mode_t old_umask = ::umask(022);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the owner's entry counts towards the mode, which makes this 0600 for a file.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
  const std::string file = "C:\\Program Files\\Quorvantine\\conf\\event.db";
  HANDLE h = open(file.c_str(), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The starting mode is checked so that the 0600 below is known to come from SetFileSecurityA.
  ASSERT_EQ(mode_of(native_path(file)), 0644u);
  EXPECT_TRUE(SetFileSecurityA(file.c_str(), DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(mode_of(native_path(file)), 0600u);
  // A folder keeps its search bit beside the read bit.
  const std::string folder = "C:\\Program Files\\Quorvantine\\logs";
  // The descriptor that gave the file 0600 gives a folder 0700; without the search bit the owner
  // could not reach anything inside.
  EXPECT_TRUE(SetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(mode_of(native_path(folder)), 0700u);
  EXPECT_FALSE(SetFileSecurityA("C:\\nothing-here", DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // With no information flag set, the call is told to apply no part of the descriptor, and it is
  // refused.
  EXPECT_FALSE(SetFileSecurityA(file.c_str(), 0, sd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(sd), nullptr);
  // The path and flag are those that worked above; the call now fails because the descriptor has
  // been freed.
  EXPECT_FALSE(SetFileSecurityA(file.c_str(), DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ::umask(old_umask);
}

TEST_F(Files, FaultsFailNamedCalls) {
  auto machine = simhost::Machine::current();
  // The fault lets the first matching call through (skip 1), fails the next two (count 2) with
  // error 32, ERROR_SHARING_VIOLATION, and is then used up.
  simhost::add_fault(machine->state(), simhost::Fault::from_json({{"point", "CreateFileA"},
                                                                  {"match", "*\\conf\\*"},
                                                                  {"error", 32},
                                                                  {"skip", 1},
                                                                  {"count", 2}},
                                                                 "f"));
  std::vector<DWORD> results;
  for (int i = 0; i < 4; ++i) {
    HANDLE h = open("C:\\Program Files\\Quorvantine\\conf\\x", GENERIC_WRITE, CREATE_ALWAYS);
    // Success is noted as 0 by the handle, not by the last error: x exists after the first round,
    // so a later CREATE_ALWAYS succeeds with ERROR_ALREADY_EXISTS.
    results.push_back(h == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_EQ(results, (std::vector<DWORD>{0, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, 0}));
  HANDLE other = open("C:\\Windows\\y", GENERIC_WRITE, CREATE_ALWAYS);  // not matched
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
}

TEST_F(Files, ByNameCalls) {
  std::ofstream(conf + "/a") << "A";
  std::ofstream(conf + "/b") << "B";
  // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and "a" must still be
  // there for the next call.
  EXPECT_FALSE(MoveFileExA("C:\\Program Files\\Quorvantine\\conf\\a",
                           "C:\\Program Files\\Quorvantine\\conf\\b", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExA("C:\\Program Files\\Quorvantine\\conf\\a",
                          "C:\\Program Files\\Quorvantine\\conf\\b",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(slurp(conf + "/b"), "A");
  EXPECT_FALSE(fs::exists(conf + "/a"));
  EXPECT_TRUE(DeleteFileA("C:\\Program Files\\Quorvantine\\conf\\b"));
  EXPECT_FALSE(DeleteFileA("C:\\Program Files\\Quorvantine\\conf\\b"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // DeleteFileA removes files only; a folder is refused even though it exists.
  EXPECT_FALSE(DeleteFileA("C:\\Program Files\\Quorvantine\\conf"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\Data", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileAttributesA("C:\\Data"), FILE_ATTRIBUTE_DIRECTORY);
  // The folder Nope is missing, not just the file x, hence the path error.
  EXPECT_EQ(GetFileAttributesA("C:\\Nope\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, SetStdHandleChangesOnlyTheHandle) {
  // Kept because the standard handles belong to the whole process, test output included.
  HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(original, INVALID_HANDLE_VALUE);
  HANDLE log = open("C:\\out.log", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, log));
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), log);
  EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), log);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "to the log\n", 11, &n, nullptr));
  // Read while the log is still open: the written text has to reach the file without a flush or
  // close.
  EXPECT_EQ(slurp(m.root() + "/fs/C/out.log"), "to the log\n");
  // Put back before log is closed, so that standard output does not name a closed handle.
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, original));
  CloseHandle(log);
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetStdHandle(12345, log));
}

TEST_F(Files, NoMachineFailsWithNotReady) {
  // Points the process at a folder that does not exist; the calls below must notice the change and
  // find no machine.
  setenv("ZOLVA_SIMHOST", (m.root() + "/missing").c_str(), 1);
  HANDLE h = open("C:\\x", GENERIC_READ, OPEN_EXISTING);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  // native_path has no handle to fail with, so the empty string is its answer here too.
  EXPECT_EQ(native_path("C:\\x"), "");
  setenv("ZOLVA_SIMHOST", m.root().c_str(), 1);
}

}  // namespace
}  // namespace w32
