/*
 * Tests the file helpers, and with them the path, standard output and wide-text helpers, against a
 * simulated machine. A TempMachine supplies a folder tree for the Windows paths, a journal of the
 * w32 calls made and a way to inject faults into them. The tests typically put files in place by
 * native path, call the helper with the Windows path, then compare the result code, the bytes on
 * disk and, where it matters, the journal. The helpers calls() and add_fault() work on the current
 * machine, so a TempMachine must exist before they are used.
 */
#include "zolvaserver/platform/files.h"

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
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/platform/stdout_redirect.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder as the code under test names it; the fixture's conf is the same folder as the host's
// file system sees it.
const std::string kConf = "C:\\Program Files\\Quorvantine\\conf\\";

// Reads by native path, past the w32 layer, so it adds nothing to the journal. A missing file
// reads as empty text, which is why the test of an empty file also asks whether it exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Journal lines of one call whose "object" or "path" argument ends with name.
std::vector<json> calls(const std::string& call, const std::string& name) {
  // An "object" argument is taken before a "path" one. An empty name is a suffix of any text and
  // so matches each line of that call.
  std::vector<json> out;
  for (const auto& l : simhost::Machine::current()->journal().read_all()) {
    if (l["call"] != call) continue;
    std::string subject = l["args"].value("object", l["args"].value("path", std::string()));
    if (subject.size() >= name.size() &&
        subject.compare(subject.size() - name.size(), name.size(), name) == 0)
      out.push_back(l);
  }
  return out;
}

void add_fault(const json& f) {
  simhost::add_fault(simhost::Machine::current()->state(), simhost::Fault::from_json(f, "test"));
}

class PlatformFiles : public ::testing::Test {
 protected:
  // Must stay declared before conf, whose initializer asks it for its root.
  simhost::TempMachine m;
  std::string conf = m.root() + "/fs/C/Program Files/Quorvantine/conf/";
  void put(const std::string& name, const std::string& data) {
    // The stream is a temporary, so the data is flushed and the file closed by the end of the
    // statement. An existing file is truncated first.
    std::ofstream(conf + name, std::ios::binary) << data;
  }
};

TEST_F(PlatformFiles, ReadFileAndTrim) {
  // The case with a NUL gives its length, as the text would otherwise end after "a"; it shows that
  // content is handled as bytes.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"", false, ""},
      {"line \r\n", true, "line"},
      {" line \r\n", true, " line"},
      {"line \r\n", false, "line \r\n"},
      {" \t\r\n", true, ""},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
  };
  for (const auto& [data, trim, want] : cases) {
    put("r.txt", data);
    // Old text in the string shows that read_file empties it, even when the file holds nothing.
    std::string out = "stale";
    EXPECT_EQ(read_file(kConf + "r.txt", out, trim), 0);
    EXPECT_EQ(out, want);
  }
}

TEST_F(PlatformFiles, ReadFileOfOneChunkReadsTwice) {
  put("chunk", std::string(4096, 'z'));
  std::string out;
  ASSERT_EQ(read_file(kConf + "chunk", out, false), 0);
  EXPECT_EQ(out.size(), 4096u);
  auto reads = calls("ReadFile", "\\chunk");
  ASSERT_EQ(reads.size(), 2u);
  // A full chunk does not tell whether the file ends there; the second read, of 0 bytes, does.
  EXPECT_EQ(reads[0]["result"]["done"], 4096);
  EXPECT_EQ(reads[1]["result"]["done"], 0);
}

TEST_F(PlatformFiles, ReadFileFailures) {
  testing::LogCapture log;
  std::string out;
  EXPECT_EQ(read_file(kConf + "missing", out, false), -2);
  EXPECT_TRUE(log.has("[debug] Failed to open file " + kConf + "missing: 2"));
  put("big", std::string(5000, 'q'));
  // The skip of 1 lets the first ReadFile through, so 4096 of the 5000 bytes arrive before the
  // second one fails.
  add_fault({{"point", "ReadFile"}, {"match", "*\\big"}, {"error", 23}, {"skip", 1}});
  EXPECT_EQ(read_file(kConf + "big", out, false), -23);
  EXPECT_EQ(out, std::string(4096, 'q'));  // what came before the failure stays
}

// Only a regular file is read, and only up to the limit: a pipe without a writer or a device
// at the name neither holds nor floods the reader.
TEST_F(PlatformFiles, ReadFileTakesRegularFilesUpToTheLimit) {
  // Nothing opens this pipe for writing, so a reader that waited for one would hang the test here.
  ASSERT_EQ(::mkfifo((conf + "pipe").c_str(), 0644), 0);
  // The link is followed to a device that never runs out of bytes, so its type has to stop the
  // read.
  fs::create_symlink("/dev/zero", conf + "zero");
  put("ten", std::string(10, 't'));
  struct Case {
    const char* name;
    uint64_t limit;
    int rc;
  } cases[] = {
      {"pipe", kMaxReadFileBytes, -222},
      {"zero", kMaxReadFileBytes, -222},
      {"ten", 9, -223},
      {"ten", 10, 0},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(read_file(kConf + c.name, out, false, c.limit), c.rc) << c.name << " " << c.limit;
  }
  // The same files again by native path, since this check asks the host's file system and opens
  // nothing.
  EXPECT_EQ(check_regular_native_file(conf + "pipe"), -222);
  EXPECT_EQ(check_regular_native_file(conf + "zero"), -222);
  EXPECT_EQ(check_regular_native_file(conf), -222);  // a folder
  EXPECT_EQ(check_regular_native_file(conf + "none"), -2);
  EXPECT_EQ(check_regular_native_file(conf + "ten", 9), -223);
  EXPECT_EQ(check_regular_native_file(conf + "ten", 10), 0);
}

TEST_F(PlatformFiles, WriteFileReplacesWholeFile) {
  put("c.conf", std::string(100, 'o'));
  EXPECT_EQ(write_file(kConf + "c.conf", "new"), 0);
  // The old text was longer, 100 bytes against 3, so a rest left behind it would show.
  EXPECT_EQ(slurp(conf + "c.conf"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(conf), fs::directory_iterator{}),
            1);  // no temporary left
  // The data went to a file beside the target, flushed before the rename.
  auto opens = calls("CreateFileA", "");
  bool temp_opened = false;
  for (const auto& o : opens) {
    std::string p = o["args"]["path"];
    // Disposition 2 is CREATE_ALWAYS. The process id and counter in the name vary, so the prefix
    // alone is compared.
    if (p.find(kConf + "c.conf.tmp") == 0 && o["args"]["disposition"] == 2) temp_opened = true;
  }
  EXPECT_TRUE(temp_opened);
  EXPECT_EQ(calls("MoveFileExA", "").size(), 1u);
  // Empty data must still replace or create the file rather than be taken for nothing to do.
  EXPECT_EQ(write_file(kConf + "empty", ""), 0);
  EXPECT_TRUE(fs::exists(conf + "empty"));
  EXPECT_EQ(fs::file_size(conf + "empty"), 0u);
}

// A failure anywhere before the rename leaves the old file whole and no temporary behind.
TEST_F(PlatformFiles, FailedWriteKeepsTheOldFile) {
  // One fault for each step after the temporary file is created, in the order replace_file takes
  // them. The later rows get as far as their own step only if the fault of the row before no
  // longer strikes.
  const std::vector<std::pair<json, int>> faults = {
      {{{"point", "WriteFile"}, {"error", 112}}, -112},
      {{{"point", "FlushFileBuffers"}, {"error", 29}}, -29},
      {{{"point", "MoveFileExA"}, {"error", 5}}, -5},
  };
  for (const auto& [fault, rc] : faults) {
    put("keep.conf", "precious");
    testing::LogCapture log;
    add_fault(fault);
    EXPECT_EQ(write_file(kConf + "keep.conf", "replacement"), rc) << fault.dump();
    EXPECT_EQ(slurp(conf + "keep.conf"), "precious");
    // The one entry is keep.conf; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(conf), fs::directory_iterator{}), 1)
        << fault.dump();
    if (rc == -112) {
      EXPECT_TRUE(log.has("[error] Failed to write file " + kConf + "keep.conf: 112"));
    }
  }
}

TEST_F(PlatformFiles, OpenFailurePrintsOnStandardOutput) {
  w32::HANDLE out = w32::CreateFileA("C:\\captured.txt", w32::GENERIC_WRITE, 0, nullptr,
                                     w32::CREATE_ALWAYS, 0, nullptr);
  w32::HANDLE saved = w32::GetStdHandle(w32::STD_OUTPUT_HANDLE);
  // Standard output is the process's own, so it is put back below before the captured text is
  // examined. The checks in between are EXPECTs, which do not leave the test early and so cannot
  // skip that.
  w32::SetStdHandle(w32::STD_OUTPUT_HANDLE, out);
  // The temporary file belongs in the target's folder, so a missing folder fails at the create
  // step with -3, path not found; the missing file in the next call gives -2.
  EXPECT_EQ(write_file("C:\\no\\such\\folder\\f", "x"), -3);
  EXPECT_EQ(write_zeros_at(kConf + "absent.img", 0, 4096), -2);
  w32::SetStdHandle(w32::STD_OUTPUT_HANDLE, saved);
  w32::CloseHandle(out);
  EXPECT_EQ(slurp(m.root() + "/fs/C/captured.txt"), "Failed to CreateFile\nFailed to CreateFile\n");
  EXPECT_FALSE(fs::exists(conf + "absent.img"));  // never created
}

// A damaged file is renamed beside it, never over another one kept before.
TEST_F(PlatformFiles, SetFileAsideKeepsEveryOneBeside) {
  std::string kept;
  EXPECT_EQ(set_file_aside(kConf + "absent.db", kept), -2);
  std::vector<std::string> names;
  for (const char* data : {"first", "second"}) {
    put("d.db", data);
    ASSERT_EQ(set_file_aside(kConf + "d.db", kept), 0);
    names.push_back(kept);
    EXPECT_FALSE(std::filesystem::exists(conf + "d.db"));
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(kConf + "d.db.damaged-", 0), 0u) << names[0];
  // Both renames may fall within the same second, when the second name gets "-2", or in different
  // ones, when the times differ. The test therefore asks just that the names are unequal.
  EXPECT_NE(names[0], names[1]);
  std::string out;
  ASSERT_EQ(read_file(names[0], out, false), 0);
  EXPECT_EQ(out, "first");
  ASSERT_EQ(read_file(names[1], out, false), 0);
  EXPECT_EQ(out, "second");
}

TEST_F(PlatformFiles, WriteZerosKeepsTheRestOfTheFile) {
  put("disk.img", std::string(6000, 'x'));
  // Bytes 10 to 5009 become zero; the 10 before them and the 990 after them must stay.
  ASSERT_EQ(write_zeros_at(kConf + "disk.img", 10, 5000), 0);
  std::string d = slurp(conf + "disk.img");
  ASSERT_EQ(d.size(), 6000u);
  EXPECT_EQ(d.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(d.substr(10, 5000), std::string(5000, '\0'));
  EXPECT_EQ(d.substr(5010), std::string(990, 'x'));
  auto writes = calls("WriteFile", "\\disk.img");
  // The 5000 bytes go out in chunks of 4096, which leaves 904 for the second write.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["args"]["size"], 4096);
  EXPECT_EQ(writes[1]["args"]["size"], 904);
  auto opens = calls("CreateFileA", "\\disk.img");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["args"]["disposition"], 3);  // OPEN_EXISTING
}

TEST_F(PlatformFiles, WriteZerosOfNothingStillSeeksAndFlushes) {
  put("z.img", "abc");
  ASSERT_EQ(write_zeros_at(kConf + "z.img", 1, 0), 0);
  EXPECT_EQ(slurp(conf + "z.img"), "abc");
  // With a length of 0 no write is made, not even one of 0 bytes, unlike write_file with empty
  // data.
  EXPECT_EQ(calls("WriteFile", "\\z.img").size(), 0u);
  ASSERT_EQ(calls("SetFilePointer", "\\z.img").size(), 1u);
  EXPECT_EQ(calls("FlushFileBuffers", "\\z.img").size(), 1u);
}

TEST_F(PlatformFiles, WriteZerosBeyondFourGiB) {
  put("sparse.img", "");
  // The offset needs more than 32 bits. If the high half were lost, the seek would land at 1 GiB +
  // 3, and both the size and the journaled position would differ.
  const uint64_t offset = (5ull << 30) + 3;
  ASSERT_EQ(write_zeros_at(kConf + "sparse.img", offset, 1), 0);
  EXPECT_EQ(fs::file_size(conf + "sparse.img"), offset + 1);
  EXPECT_EQ(calls("SetFilePointer", "\\sparse.img")[0]["result"]["position"], offset);
  testing::LogCapture log;
  // Added after the first seek has succeeded, so that the next one fails and its error comes back
  // negated.
  add_fault({{"point", "SetFilePointer"}, {"error", 25}});
  EXPECT_EQ(write_zeros_at(kConf + "sparse.img", 7, 1), -25);
  EXPECT_TRUE(log.has("[error] Failed to seek file to 7"));
}

TEST(PlatformPaths, DevicePathPrefix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\\\\?\\scsi#disk&ven_nvme&prod_x#5&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true},
      {"\\\\?\\", true},
      {"\\\\.\\PHYSICALDRIVE3", false},
      {"\\\\?", false},
      {"", false},
      {"nqn.2014-08.org.nvmexpress:uuid:1", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(has_device_path_prefix(path), want) << path;
}

TEST(PlatformPaths, GettersFollowTheProgramFilesFolder) {
  simhost::TempMachine m;
  // Function pointers let one loop call all the getters. The last two name the same file.
  const std::vector<std::pair<std::string (*)(), std::string>> getters = {
      {get_zolva_conf_path, "\\Quorvantine\\conf\\zolva.conf"},
      {get_server_conf_path, "\\Quorvantine\\conf\\zolvaserver.conf"},
      {get_event_db_path, "\\Quorvantine\\conf\\event.db"},
      {get_log_dir, "\\Quorvantine\\logs\\"},
      {get_server_log_path, "\\Quorvantine\\logs\\zolva_server.log"},
      {get_stdout_log_path, "\\Quorvantine\\logs\\zolva_server.stdout.log"},
      {get_led_conf_dir, "\\Quorvantine\\led_conf\\"},
      {get_vendor_yaml_path, "\\Quorvantine\\led_conf\\vendor.yaml"},
      {get_led_vendor_list_path, "\\Quorvantine\\led_conf\\vendor.yaml"},
  };
  for (const auto& [get, suffix] : getters) EXPECT_EQ(get(), "C:\\Program Files" + suffix);
  EXPECT_EQ(w32::native_path(get_event_db_path()),
            m.root() + "/fs/C/Program Files/Quorvantine/conf/event.db");

  simhost::set_machine_value(m.root(), "windows.program_files=C:\\Apps");  // asked anew each time
  EXPECT_EQ(get_zolva_conf_path(), "C:\\Apps\\Quorvantine\\conf\\zolva.conf");
  // When the folder cannot be asked for, its part of the path is empty and the fixed rest still
  // comes back.
  add_fault({{"point", "SHGetSpecialFolderPathA"}, {"error", 2}});
  EXPECT_EQ(get_log_dir(), "\\Quorvantine\\logs\\");
}

TEST(PlatformStdout, EachStartAppendsOneBanner) {
  simhost::TempMachine m;
  const std::string log = m.root() + "/fs/C/Program Files/Quorvantine/logs/zolva_server.stdout.log";
  // Saved because the redirect replaces the process's handle; the test itself puts it back once
  // both scopes have ended.
  w32::HANDLE saved = w32::GetStdHandle(w32::STD_OUTPUT_HANDLE);
  {
    StdoutRedirect first;
    EXPECT_EQ(first.path(), get_stdout_log_path());
    EXPECT_EQ(w32::GetStdHandle(w32::STD_OUTPUT_HANDLE), first.handle());
    print_stdout("console text\n");
  }
  { StdoutRedirect second; }
  w32::SetStdHandle(w32::STD_OUTPUT_HANDLE, saved);
  const std::string text = slurp(log);
  // The pattern has to match the whole text, so a third banner, a lost line or a log emptied by
  // the second start would fail.
  EXPECT_THAT(text,
              ::testing::MatchesRegex(
                  "========\\[[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\]========\n"
                  "console text\n"
                  "========\\[[0-9-]+\\.[0-9:]+\\]========\n"));
}

TEST(PlatformStdout, MissingLogsFolderLeavesStandardOutputInvalid) {
  simhost::TempMachine m;
  // Without the folder the log cannot be opened. The redirect must still be usable, with an
  // invalid handle in place of the earlier standard output.
  fs::remove_all(m.root() + "/fs/C/Program Files/Quorvantine/logs");
  w32::HANDLE saved = w32::GetStdHandle(w32::STD_OUTPUT_HANDLE);
  {
    StdoutRedirect r;
    EXPECT_EQ(r.handle(), w32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(w32::GetStdHandle(w32::STD_OUTPUT_HANDLE), w32::INVALID_HANDLE_VALUE);
    print_stdout("lost\n");  // goes nowhere, harmlessly
  }
  w32::SetStdHandle(w32::STD_OUTPUT_HANDLE, saved);
}

TEST(PlatformText, WideConversions) {
  EXPECT_EQ(utf8_to_wide("", w32::CP_UTF8), u"");
  EXPECT_EQ(wide_to_utf8(u"", w32::CP_UTF8), "");
  EXPECT_EQ(utf8_to_wide("\\\\?\\scsi#disk", w32::CP_UTF8), u"\\\\?\\scsi#disk");
  // Covers UTF-8 sequences of one, two and four bytes. The last character lies beyond U+FFFF and
  // takes two UTF-16 units, so the 11 bytes become 7 units and must come back unchanged.
  const char* text = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
  std::u16string wide = utf8_to_wide(text, w32::CP_UTF8);
  EXPECT_EQ(wide, u"Gr\u00fc\u00df \U0001F600");
  EXPECT_EQ(wide_to_utf8(wide.c_str(), w32::CP_UTF8), text);
  EXPECT_EQ(utf8_to_wide("x", 1252), u"");  // a failed conversion gives nothing
}

}  // namespace
}  // namespace zolva
