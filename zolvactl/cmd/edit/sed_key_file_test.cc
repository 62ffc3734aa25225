/*
 * Exercises the SED key file code at three levels: the parser on texts in memory, the reader on
 * real files, devices and a FIFO, and the masking of command lines for the log. An `Error` tests
 * true when something failed, so ASSERT_FALSE on a call expects success. The parser adds to the
 * table it is given, which is why some tests reuse a table on purpose and others start each case
 * with a new one.
 */
#include "zolvactl/cmd/edit/sed_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zolvactl::cmd {
namespace {

// Reads the key of range 0, the range the parser fills. `at` does not create a missing entry as
// `operator[]` would, so a lookup cannot hide a drive that was not parsed.
std::string Key(const zvapi::SedConfig& t, const std::string& guid) {
  return t.key_map().at(guid).range_key().at(0);
}

TEST(SedKeyFile, KeysKeptAsWrittenLaterLineWins) {
  zvapi::SedConfig table;
  // Mixes the layouts in one text: a CRLF ending, a line of blanks, a tab before an identifier, a
  // blank before a comma, and blanks around a key. The blank inside "new key" has to survive.
  ASSERT_FALSE(ParseSedKeys(
      "k.txt", "nqn.a:1, pass word\r\n   \n\tnaa.5000 ,k2\nnqn.a:1,  new key  \n", table));
  // Three entries for two drives: the last line replaces the first, so "pass word" is gone.
  EXPECT_EQ(table.key_map_size(), 2);
  EXPECT_EQ(Key(table, "nqn.a:1"), "new key");
  EXPECT_EQ(Key(table, "naa.5000"), "k2");
}

TEST(SedKeyFile, ByteOrderMarksAreNoPartOfTheIdentifier) {
  zvapi::SedConfig table;
  // The second mark is followed by a blank, so the mark has to go before the blanks are trimmed;
  // otherwise the identifier would start with that blank.
  ASSERT_FALSE(ParseSedKeys("k.txt", "\xEF\xBB\xBFnqn.a:1,k1\r\n\xEF\xBB\xBF t10.X , k2\n", table));
  EXPECT_EQ(table.key_map_size(), 2);
  EXPECT_EQ(Key(table, "nqn.a:1"), "k1");
  EXPECT_EQ(Key(table, "t10.X"), "k2");
  // Only at the start of a line: anywhere else it is text of the line.
  Error err = ParseSedKeys("f", "nqn.a:1,k1\xEF\xBB\xBF\nt10.\xEF\xBB\xBFX,k\n", table);
  // The table still holds the first two drives. The key of nqn.a:1 is replaced by one that ends in
  // the mark, and the identifier with a mark inside it becomes a new drive beside t10.X.
  EXPECT_FALSE(err);
  EXPECT_EQ(Key(table, "nqn.a:1"), "k1\xEF\xBB\xBF");
  EXPECT_EQ(table.key_map().count("t10.\xEF\xBB\xBFX"), 1u);
}

TEST(SedKeyFile, RefusalsNameTheLineButNeverTheKey) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"nqn.a:1,k1\nnqn.b:2,sec,ret\n", "Invalid format in file f, line 2"},
      {"\nsecretwithoutcomma\n", "Invalid format in file f, line 2"},
      {"eui.0011, secret\n", "Invalid GUID: eui.0011"},
      {"nqn.a:1,k1\nnqn.b:2,secret\xff\n", "Invalid UTF-8 in file f, line 2"},
      {"nqn.\xc0\xaf,secret\n", "Invalid UTF-8 in file f, line 1"},
      {"nqn.a:1,secret\nt10.X,\n", "Empty key in file f, line 2"},
      {"t10.X,  \t\n", "Empty key in file f, line 1"},
  };
  for (const auto& c : cases) {
    // A new table for each case: lines before the bad one are already stored when the parser
    // stops, as nqn.a:1 is in the first case.
    zvapi::SedConfig table;
    Error err = ParseSedKeys("f", c.text, table);
    ASSERT_TRUE(err) << c.text;
    EXPECT_FALSE(err.has_code());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.message().find("secret"), std::string::npos);
  }
}

TEST(SedKeyFile, MissingFileIsAnError) {
  zvapi::SedConfig table;
  EXPECT_TRUE(ReadSedKey("/nonexistent/keys.txt", table));
}

// Only a regular file of at most 1 MiB is read: a device, a FIFO without a writer and a folder
// are refused at once, and nothing is imported.
TEST(SedKeyFile, ReadsOnlySmallRegularFiles) {
  // `mkdtemp` writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/sed_key_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  // Nothing opens this FIFO for writing, so a reader that opened it in blocking mode would hang
  // the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = std::string(dir) + "/big";
  {
    std::ofstream out(big);
    // Ten bytes of entry plus 1,048,576 blanks: ten over the limit. The block around the stream
    // closes it, so the data is on disk before the file is read.
    out << "nqn.a:1,k\n" << std::string(kMaxSedKeyFileBytes, ' ');
  }
  const std::string fits = std::string(dir) + "/fits";
  {
    std::ofstream out(fits);
    std::string line = "nqn.a:1,k\n";
    // Exactly 1,048,576 bytes, which shows that the limit itself is still accepted. The padding
    // forms a blank last line and is skipped.
    out << line << std::string(kMaxSedKeyFileBytes - line.size(), ' ');
  }
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"/dev/zero", "Not a regular file"},
      {fifo, "Not a regular file"},
      {dir, "Not a regular file"},
      {big, "File larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    zvapi::SedConfig table;
    Error err = ReadSedKey(c.path, table);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.message) << c.path;
    // The refusal comes before parsing, so even the valid first line of the big file is not
    // stored.
    EXPECT_EQ(table.key_map_size(), 0) << c.path;
  }
  zvapi::SedConfig table;
  EXPECT_FALSE(ReadSedKey(fits, table));
  EXPECT_EQ(Key(table, "nqn.a:1"), "k");
  std::remove(fifo.c_str());
  std::remove(big.c_str());
  std::remove(fits.c_str());
  // `rmdir` removes empty folders only, so the three files go first.
  rmdir(dir);
}

TEST(SedKeyFile, KeysOnTheCommandLineAreMaskedForTheLog) {
  using Words = std::vector<std::string>;
  struct Case {
    Words command_line, args, logged;
  } cases[] = {
      {{"zolvactl", "edit", "config", "sed", "nqn.a:1", "s3cret"},
       {"sed", "nqn.a:1", "s3cret"},
       {"zolvactl", "edit", "config", "sed", "nqn.a:1", "***"}},
      // Flags between the words stay; a key that repeats the identifier is still masked.
      {{"zolvactl", "edit", "--format", "json", "conf", "sed", "nqn.a:1", "nqn.a:1", "two"},
       {"sed", "nqn.a:1", "nqn.a:1", "two"},
       {"zolvactl", "edit", "--format", "json", "conf", "sed", "nqn.a:1", "***", "***"}},
      // Nothing to hide: the key is read at the prompt, or from a file.
      {{"zolvactl", "edit", "config", "sed", "nqn.a:1"},
       {"sed", "nqn.a:1"},
       {"zolvactl", "edit", "config", "sed", "nqn.a:1"}},
      {{"zolvactl", "edit", "config", "sed", "file", "keys.txt"},
       {"sed", "file", "keys.txt"},
       {"zolvactl", "edit", "config", "sed", "file", "keys.txt"}},
  };
  // Whole lines are compared, so a word masked by mistake fails as well. In the second case the
  // first nqn.a:1 marks the identifier and stays; the next one is already a key word.
  for (const auto& c : cases) EXPECT_EQ(MaskSedKeyArguments(c.command_line, c.args), c.logged);
}

}  // namespace
}  // namespace zolvactl::cmd
