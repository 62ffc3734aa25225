#include "zolvactl/cmd/edit/sed_key_file.h"

#include <gtest/gtest.h>

namespace zolvactl::cmd {
namespace {

std::string Key(const zvapi::SedConfig& t, const std::string& guid) {
  return t.key_map().at(guid).range_key().at(0);
}

TEST(SedKeyFile, KeysKeptAsWrittenLaterLineWins) {
  zvapi::SedConfig table;
  ASSERT_FALSE(ParseSedKeys("k.txt",
                            "nqn.a:1, pass word\r\n   \n\tnaa.5000 ,k2\nnqn.a:1,  new key  \n"
                            "t10.X,\n",
                            table));
  EXPECT_EQ(table.key_map_size(), 3);
  EXPECT_EQ(Key(table, "nqn.a:1"), "new key");
  EXPECT_EQ(Key(table, "naa.5000"), "k2");
  EXPECT_EQ(Key(table, "t10.X"), "");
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
  };
  for (const auto& c : cases) {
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

}  // namespace
}  // namespace zolvactl::cmd
