// The file and path calls of the platform layer, and the w32 file calls under them, as both
// flavours of w32 must answer them: built on Linux against the simulated machine and for
// Windows with mingw-w64, run there under wine (windows/README.md). Where the two disagree,
// the simulated machine is wrong. Only what a real Windows gives is asserted here: no journal,
// no faults, no native paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/platform/testing/scratch_folder.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

// Googletest builds a new fixture object for each test, so a test finds only the files it wrote
// itself through dir. Content is checked through read(), and handle behaviour through open(),
// which leaves both the handle and the last error to the test.
class PortableFiles : public ::testing::Test {
 protected:
  testing::ScratchFolder dir;

  // The share mode is 0, so while the handle is open no other open of the same file succeeds.
  // Tests therefore close it before they call read() on that name. The caller owns the handle and
  // reads GetLastError() before any other Windows call.
  w32::HANDLE open(const std::string& path, w32::DWORD access, w32::DWORD disposition) {
    return w32::CreateFileA(path.c_str(), access, 0, nullptr, disposition,
                            w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Nothing is trimmed, so comparisons are exact to the byte. A failed read is recorded but does
  // not stop the test.
  std::string read(const std::string& name) {
    std::string out;
    EXPECT_EQ(read_file(dir.path(name), out, false), 0) << name;
    return out;
  }
};

TEST_F(PortableFiles, WriteReadAndTrim) {
  // Each case is the data written, the trim flag and the text expected back. Trimming cuts white
  // space at the end only: " line \r\n" keeps its leading space. The text with a NUL needs its
  // explicit length 3, because a plain literal would end at "a".
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"", false, ""},
      {"line \r\n", true, "line"},
      {" line \r\n", true, " line"},
      {"line \r\n", false, "line \r\n"},
      {" \t\r\n", true, ""},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
      {std::string(5000, 'q'), false, std::string(5000, 'q')},  // more than one read
  };
  for (const auto& [data, trim, want] : cases) {
    ASSERT_EQ(write_file(dir.path("r.txt"), data), 0);
    // The old content shows that read_file replaces the string, even when the file is empty, and
    // does not append to it.
    std::string out = "stale";
    EXPECT_EQ(read_file(dir.path("r.txt"), out, trim), 0);
    EXPECT_EQ(out, want);
  }
}

TEST_F(PortableFiles, ReadFileFailuresAndLimit) {
  std::string out;
  // The results are negated Windows error numbers, and they tell a missing file (-2) from a
  // missing folder (-3).
  EXPECT_EQ(read_file(dir.path("missing"), out, false), -2);
  EXPECT_EQ(read_file(dir.path("nofolder\\missing"), out, false), -3);
  ASSERT_EQ(write_file(dir.path("ten"), std::string(10, 't')), 0);
  // The limit is inclusive: ten bytes are refused at 9 and accepted at 10.
  EXPECT_EQ(read_file(dir.path("ten"), out, false, 9), -223);
  EXPECT_EQ(read_file(dir.path("ten"), out, false, 10), 0);
}

// The replacement goes through a temporary file beside the target and leaves none behind; a
// failed one names its step and the Windows error.
TEST_F(PortableFiles, ReplacesThroughATemporaryFile) {
  ASSERT_EQ(write_file(dir.path("c.json"), "old"), 0);
  FileReplacement r = replace_file(dir.path("c.json"), "new");
  EXPECT_EQ(r.failed, FileReplacement::kDone);
  EXPECT_EQ(read("c.json"), "new");
  // rfind with position 0 can match only at the start, so this is a prefix test. The temporary
  // name must begin with the target's full path, which puts it in the same folder; what follows
  // ".tmp" is left open.
  EXPECT_EQ(r.temporary.rfind(dir.path("c.json.tmp"), 0), 0u) << r.temporary;
  EXPECT_EQ(w32::GetFileAttributesA(r.temporary.c_str()), w32::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);

  // No file called keys exists yet, so this also covers a replacement that has nothing to replace,
  // here with a security descriptor given.
  r = replace_file(dir.path("keys"), "secret", kAdministratorsOnlySddl);
  EXPECT_EQ(r.failed, FileReplacement::kDone) << r.error;
  EXPECT_EQ(read("keys"), "secret");
  EXPECT_EQ(restrict_to_administrators(dir.path("c.json")), 0);
  EXPECT_EQ(read("c.json"), "new");  // the administrators (we) still read it

  // With its folder missing, the failure comes at the create step. FileReplacement carries the
  // Windows error as it is, while write_file returns the same error negated, as -3.
  r = replace_file(dir.path("nofolder\\c.json"), "x");
  EXPECT_EQ(r.failed, FileReplacement::kCreate);
  EXPECT_EQ(r.error, w32::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(write_file(dir.path("nofolder\\c.json"), "x"), -3);

  // A descriptor that does not parse (the error number differs between implementations).
  r = replace_file(dir.path("bad"), "x", "D:P(Q;;;)");
  EXPECT_EQ(r.failed, FileReplacement::kSecurity);
  EXPECT_NE(r.error, 0u);
  // The refused descriptor must not leave a file under the target's name, where it would exist
  // without the protection asked for.
  EXPECT_EQ(w32::GetFileAttributesA(dir.path("bad").c_str()), w32::INVALID_FILE_ATTRIBUTES);
}

// The two calls can fall within the same second, so a name made from the time alone could collide.
// The second name is only required to differ, and both contents must survive.
TEST_F(PortableFiles, SetFileAsideNeverOverwrites) {
  ASSERT_EQ(write_file(dir.path("event.db"), "first"), 0);
  std::string kept1, kept2;
  ASSERT_EQ(set_file_aside(dir.path("event.db"), kept1), 0);
  ASSERT_EQ(write_file(dir.path("event.db"), "second"), 0);
  ASSERT_EQ(set_file_aside(dir.path("event.db"), kept2), 0);
  ASSERT_EQ(kept1.rfind(dir.path("event.db.damaged-"), 0), 0u) << kept1;
  // The pattern serves only for its length: the first name ends right after the time stamp.
  EXPECT_EQ(kept1.size(), dir.path("event.db.damaged-YYYYMMDD-HHMMSS").size()) << kept1;
  EXPECT_NE(kept1, kept2);
  std::string out;
  EXPECT_EQ(read_file(kept1, out, false), 0);
  EXPECT_EQ(out, "first");
  EXPECT_EQ(read_file(kept2, out, false), 0);
  EXPECT_EQ(out, "second");
  // The file is moved, not copied, so its old name is free again.
  EXPECT_EQ(read_file(dir.path("event.db"), out, false), -2);
  std::string none = "unchanged";
  EXPECT_EQ(set_file_aside(dir.path("event.db"), none), -2);
  // On failure the output name stays as the caller had it.
  EXPECT_EQ(none, "unchanged");
}

TEST_F(PortableFiles, WriteZerosAtNeverCreates) {
  ASSERT_EQ(write_file(dir.path("disk"), "abcdefgh"), 0);
  // Offset 2 and length 3 blank "cde" and leave the bytes on both sides alone.
  EXPECT_EQ(write_zeros_at(dir.path("disk"), 2, 3), 0);
  EXPECT_EQ(read("disk"), std::string("ab\0\0\0fgh", 8));
  // The file has 8 bytes. Writing 2 at offset 10 makes it 12 long, and the gap at 8 and 9 reads as
  // zeros too.
  EXPECT_EQ(write_zeros_at(dir.path("disk"), 10, 2), 0);  // past the end: the file grows
  EXPECT_EQ(read("disk"), std::string("ab\0\0\0fgh\0\0\0\0", 12));
  EXPECT_EQ(write_zeros_at(dir.path("none"), 0, 1), -2);
  EXPECT_EQ(w32::GetFileAttributesA(dir.path("none").c_str()), w32::INVALID_FILE_ATTRIBUTES);
}

// CreateFileA's dispositions and the last error each leaves, success included.
TEST_F(PortableFiles, CreateFileDispositions) {
  ASSERT_EQ(write_file(dir.path("have.txt"), "old"), 0);
  struct Case {
    std::string path;
    w32::DWORD access, disposition;
    bool ok;
    w32::DWORD error;  // last error after the call
  };
  // Order matters: the cases run in turn on the same folder, and have.txt must keep its content
  // through all of them. OPEN_ALWAYS succeeds either way, and only the last error tells an
  // existing file (ERROR_ALREADY_EXISTS) from a new one (0). The empty name stands for the scratch
  // folder itself, which cannot be opened as a file this way.
  const std::vector<Case> cases = {
      {dir.path("have.txt"), w32::GENERIC_READ, w32::OPEN_EXISTING, true, 0},
      {dir.path("none.txt"), w32::GENERIC_READ, w32::OPEN_EXISTING, false,
       w32::ERROR_FILE_NOT_FOUND},
      {dir.path("nofolder\\x.txt"), w32::GENERIC_WRITE, w32::CREATE_ALWAYS, false,
       w32::ERROR_PATH_NOT_FOUND},
      {dir.path("have.txt"), w32::GENERIC_WRITE, w32::CREATE_NEW, false, w32::ERROR_FILE_EXISTS},
      {dir.path("have.txt"), w32::GENERIC_WRITE, w32::OPEN_ALWAYS, true, w32::ERROR_ALREADY_EXISTS},
      {dir.path("fresh.txt"), w32::GENERIC_WRITE, w32::OPEN_ALWAYS, true, 0},
      {dir.path("have.txt"), w32::GENERIC_READ, 9, false, w32::ERROR_INVALID_PARAMETER},
      {dir.path("a*b"), w32::GENERIC_READ, w32::OPEN_EXISTING, false, w32::ERROR_INVALID_NAME},
      {dir.path(""), w32::GENERIC_READ, w32::OPEN_EXISTING, false, w32::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // The marker value proves that a success expected to give 0 really sets the last error to 0
    // and does not just leave it alone.
    w32::SetLastError(12345);
    w32::HANDLE h = open(c.path, c.access, c.disposition);
    EXPECT_EQ(h != w32::INVALID_HANDLE_VALUE, c.ok) << c.path << " " << c.disposition;
    EXPECT_EQ(w32::GetLastError(), c.error) << c.path << " " << c.disposition;
    if (h != w32::INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(w32::CloseHandle(h));
    }
  }
  EXPECT_EQ(read("have.txt"), "old");
  // CREATE_ALWAYS empties the file, so it runs only after the check that the content survived. It
  // succeeds and still sets ERROR_ALREADY_EXISTS, so success must be judged by the handle, not by
  // the last error.
  w32::HANDLE h = open(dir.path("have.txt"), w32::GENERIC_WRITE, w32::CREATE_ALWAYS);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ALREADY_EXISTS);
  w32::CloseHandle(h);
  EXPECT_EQ(read("have.txt"), "");
}

TEST_F(PortableFiles, ReadWriteSeekAndRefusals) {
  w32::HANDLE h =
      open(dir.path("f.bin"), w32::GENERIC_READ | w32::GENERIC_WRITE, w32::CREATE_ALWAYS);
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetFileType(h), w32::FILE_TYPE_DISK);
  w32::DWORD n = 0;
  ASSERT_TRUE(w32::WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  w32::LONG high = 0;
  // Offset 6 is the "w" of "hello world". Five bytes remain, so the 16-byte read below succeeds
  // with n = 5.
  EXPECT_EQ(w32::SetFilePointer(h, 6, &high, w32::FILE_BEGIN), 6u);
  char buf[16] = {0};
  ASSERT_TRUE(w32::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(w32::ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file: success with nothing

  // The reads left the position at 11, and 11 - 20 would be -9.
  EXPECT_EQ(w32::SetFilePointer(h, -20, nullptr, w32::FILE_CURRENT), w32::INVALID_SET_FILE_POINTER);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_NEGATIVE_SEEK);
  // Past 4 GiB: allowed, the file does not grow until written. A success leaves the last error
  // as it was, but where the low word is the failure value, NO_ERROR tells them apart.
  high = 1;
  w32::SetLastError(12345);
  // High word 1 and low word 5 make position 4294967301. The call returns the low word and writes
  // the high word back through the pointer.
  EXPECT_EQ(w32::SetFilePointer(h, 5, &high, w32::FILE_BEGIN), 5u);
  EXPECT_EQ(w32::GetLastError(), 12345u);
  EXPECT_EQ(high, 1);
  high = 0;
  // With a high word given, the low word counts as unsigned, so this is position 4294967295 and
  // not a move to -1.
  EXPECT_EQ(w32::SetFilePointer(h, static_cast<w32::LONG>(0xFFFFFFFFu), &high, w32::FILE_BEGIN),
            w32::INVALID_SET_FILE_POINTER);
  EXPECT_EQ(w32::GetLastError(), w32::NO_ERROR);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(w32::SetFilePointer(h, 0, nullptr, 7), w32::INVALID_SET_FILE_POINTER);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(w32::FlushFileBuffers(h));
  EXPECT_TRUE(w32::CloseHandle(h));

  // Access rights are honoured.
  h = open(dir.path("f.bin"), w32::GENERIC_READ, w32::OPEN_EXISTING);
  EXPECT_FALSE(w32::WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  w32::CloseHandle(h);
  h = open(dir.path("f.bin"), w32::GENERIC_WRITE, w32::OPEN_EXISTING);
  EXPECT_FALSE(w32::ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  w32::CloseHandle(h);
  // The file still has its 11 bytes: neither the far seeks nor the refused write changed it.
  EXPECT_EQ(read("f.bin"), "hello world");
}

TEST_F(PortableFiles, ByNameCalls) {
  ASSERT_EQ(write_file(dir.path("a"), "A"), 0);
  ASSERT_EQ(write_file(dir.path("b"), "B"), 0);
  // Without the replace flag the move is refused and both files stay, so the next move still has
  // its source.
  EXPECT_FALSE(w32::MoveFileExA(dir.path("a").c_str(), dir.path("b").c_str(), 0));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(w32::MoveFileExA(dir.path("a").c_str(), dir.path("b").c_str(),
                               w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read("b"), "A");
  EXPECT_EQ(w32::GetFileAttributesA(dir.path("a").c_str()), w32::INVALID_FILE_ATTRIBUTES);
  // The source went away with the successful move above, hence the file-not-found error.
  EXPECT_FALSE(w32::MoveFileExA(dir.path("a").c_str(), dir.path("c").c_str(), 0));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(w32::DeleteFileA(dir.path("b").c_str()));
  EXPECT_FALSE(w32::DeleteFileA(dir.path("b").c_str()));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(w32::CreateDirectoryA(dir.path("Data").c_str(), nullptr));
  EXPECT_FALSE(w32::CreateDirectoryA(dir.path("Data").c_str(), nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(w32::DeleteFileA(dir.path("Data").c_str()));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(w32::GetFileAttributesA(dir.path("Data").c_str()), w32::FILE_ATTRIBUTE_DIRECTORY);
  // Here the parent folder is missing, which gives ERROR_PATH_NOT_FOUND; a missing last part alone
  // gives ERROR_FILE_NOT_FOUND, as above.
  EXPECT_EQ(w32::GetFileAttributesA(dir.path("Nope\\x").c_str()), w32::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(w32::CreateDirectoryA(dir.path("Nope\\x").c_str(), nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_PATH_NOT_FOUND);
}

// The install folder's paths: under the Program Files folder that Windows names.
TEST_F(PortableFiles, InstallFolderPaths) {
  char folder[w32::MAX_PATH] = {0};
  ASSERT_TRUE(w32::SHGetSpecialFolderPathA(nullptr, folder, w32::CSIDL_PROGRAM_FILES, w32::FALSE));
  const std::string pf = folder;
  // This holds only where Program Files is in its default place; the cases below build on the
  // folder Windows returned.
  EXPECT_EQ(pf, "C:\\Program Files");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {get_zolva_conf_path(), "\\Quorvantine\\conf\\zolva.conf"},
      {get_server_conf_path(), "\\Quorvantine\\conf\\zolvaserver.conf"},
      {get_event_db_path(), "\\Quorvantine\\conf\\event.db"},
      {get_log_dir(), "\\Quorvantine\\logs\\"},
      {get_server_log_path(), "\\Quorvantine\\logs\\zolva_server.log"},
      {get_stdout_log_path(), "\\Quorvantine\\logs\\zolva_server.stdout.log"},
      {get_led_conf_dir(), "\\Quorvantine\\led_conf\\"},
      {get_vendor_yaml_path(), "\\Quorvantine\\led_conf\\vendor.yaml"},
      {get_led_vendor_list_path(), "\\Quorvantine\\led_conf\\vendor.yaml"},
  };
  for (const auto& [got, suffix] : cases) EXPECT_EQ(got, pf + suffix);
  EXPECT_TRUE(has_device_path_prefix("\\\\?\\scsi#disk"));
  // This differs from the prefix at the third character, a dot in place of the question mark. The
  // next one has only three characters, too short to hold the prefix.
  EXPECT_FALSE(has_device_path_prefix("\\\\.\\PHYSICALDRIVE0"));
  EXPECT_FALSE(has_device_path_prefix("\\\\?"));
}

// UTF-8 and UTF-16 both ways, through the code page calls of either flavour.
TEST(PortableWideText, RoundTrips) {
  // The euro sign takes three UTF-8 bytes but one UTF-16 unit. U+1F4BE takes four bytes and the
  // two units D83D DCBE, so lengths differ between the two forms.
  const std::vector<std::pair<std::string, w32::wstring>> cases = {
      {"", W("")},
      {"plain", W("plain")},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", W("\u00e9t\u00e9 \u20ac")},
      {"\xf0\x9f\x92\xbe disk", W("\U0001F4BE disk")},  // a surrogate pair
  };
  for (const auto& [narrow, wide] : cases) {
    EXPECT_TRUE(utf8_to_wide(narrow.c_str(), w32::CP_UTF8) == wide) << narrow;
    EXPECT_EQ(wide_to_utf8(wide.c_str(), w32::CP_UTF8), narrow);
  }
  // An invalid byte becomes U+FFFD (no MB_ERR_INVALID_CHARS).
  EXPECT_TRUE(utf8_to_wide("a\xff"
                           "b",
                           w32::CP_UTF8) == W("a\uFFFDb"));
}

}  // namespace
}  // namespace zolva
