/*
 * Runs the LED file lookup against a throwaway led_conf tree and a made-up machine, so that each
 * outcome can be forced. The fixture writes a vendor.yaml first; a test then adds product files or
 * index texts, edits the identity and calls find(), which hands both to find_led_config_path.
 * Windows paths go in and come out, while to_native maps them below g_root for the real file
 * calls. Log texts are checked beside the return codes, because different causes share one code.
 */
#include "zolvaserver/led/led_config_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "zolvaserver/led/testing/led_test_support.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Global because LedConfLocation takes a plain function pointer, which cannot carry the fixture's
// state; SetUp must set it before a lookup runs.
std::string g_root;  // the folder that stands for "C:\"

// "C:\led_conf\x\y" -> <root>/led_conf/x/y
std::string to_native(const std::string& win) {
  std::string rest = win.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return g_root + "/" + rest;
}

// Public fields let a test change the machine between lookups; erasing a sysinfo key makes that
// attribute unreadable.
class FakeIdentity : public LedMachineIdentity {
 public:
  std::map<std::string, std::string> sysinfo = {{"sys_vendor", "Acme"},
                                                {"product_name", "X200 Pro"}};
  int32_t sku_rc = 0;
  std::string sku = "xcc";
  std::string brand = "Acme(R) CPU 9000 @ 3.00GHz";
  ErrnoResult get_sysinfo(std::string& out, const std::string& attr) override {
    auto it = sysinfo.find(attr);
    if (it == sysinfo.end()) return -1;
    out = it->second;
    return 0;
  }
  ErrnoResult get_cpu_sku(std::string& out) override {
    if (sku_rc != 0) return sku_rc;
    out = sku;
    return 0;
  }
  std::string get_cpu_brand_string() override { return brand; }
};

class LedConfigFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_root = ::testing::TempDir() + "/led_finder_" + std::to_string(::getpid());
    fs::remove_all(g_root);
    fs::create_directories(g_root + "/led_conf");
    // Lists "acme" before "Acme" for the same manufacturer, so that byte order and the order in
    // vendor.yaml give different answers.
    write("vendor.yaml", "vendors:\n  acme: [Acme]\n  Acme: [Acme, Acme Inc.]\n  Other: [Zed]\n");
  }
  void TearDown() override { fs::remove_all(g_root); }

  // Makes missing parent folders too. The temporary stream closes with its statement, so the text
  // is in the file before the next lookup.
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(g_root) / "led_conf" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The marker put into path_ shows whether a failed lookup left the caller's string alone.
  int32_t find(bool default_mode) {
    path_ = "(unset)";
    return find_led_config_path(path_, default_mode, id_, where_);
  }

  LedConfLocation where_{"C:\\led_conf\\", to_native};
  FakeIdentity id_;
  std::string path_;
  test::LogCapture log_;
};

TEST_F(LedConfigFinderTest, VendorDefaultFile) {
  EXPECT_EQ(find(true), -2);  // no default.yaml yet
  EXPECT_EQ(path_, "(unset)");
  write("Acme/default.yaml", "");
  write("acme/default.yaml", "");
  ASSERT_EQ(find(true), 0);
  // "Acme" sorts before "acme": the capitalised folder wins.
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\default.yaml");
}

TEST_F(LedConfigFinderTest, VendorLookupFailures) {
  std::string folder;
  // The match is on the exact text: "acme" is a folder name but no listed manufacturer, and the
  // trailing space of "Acme " is not trimmed.
  struct Case {
    std::string manufacturer;
    int32_t rc;
  } cases[] = {{"Acme", 0}, {"Acme Inc.", 0}, {"acme", -2}, {"Acme ", -2}, {"Zed", 0}};
  for (const auto& c : cases) EXPECT_EQ(find_led_vendor_dir(folder, c.manufacturer, where_), c.rc);
  EXPECT_EQ(log_.count(info, "Not a LED supported vendor \"Acme \""), 1u);

  // Named in vendor.yaml but absent from led_conf: -2 and no message.
  id_.sysinfo["sys_vendor"] = "Zed";
  log_.clear();
  EXPECT_EQ(find(true), -2);
  EXPECT_TRUE(log_.at(warn).empty());

  // A vendors value that is a list is malformed, whereas a file without that key just matches
  // nobody. A missing vendor.yaml is an error, but a missing led_conf folder is no match.
  write("vendor.yaml", "vendors: [a, b]\n");
  EXPECT_EQ(find_led_vendor_dir(folder, "Acme", where_), -5);
  EXPECT_EQ(log_.count(err, "Failed to parse C:\\led_conf\\vendor.yaml: "), 1u);
  write("vendor.yaml", "other: 1\n");
  EXPECT_EQ(find_led_vendor_dir(folder, "Acme", where_), -2);
  fs::remove(fs::path(g_root) / "led_conf/vendor.yaml");
  EXPECT_EQ(find_led_vendor_dir(folder, "Acme", where_), -5);
  fs::remove_all(fs::path(g_root) / "led_conf");
  EXPECT_EQ(find_led_vendor_dir(folder, "Acme", where_), -2);
  EXPECT_EQ(log_.count(info, "Missing vendor list in C:\\led_conf\\"), 1u);
  // led_conf is gone by now, so -1 rather than -2 shows that the identity is read first, and that
  // default mode needs the product name too.
  id_.sysinfo.erase("product_name");
  EXPECT_EQ(find(true), -1);
}

// A file fits when its name without ".yaml" occurs in the product name: "X200" and "X200 Pro" both
// occur in "X200 Pro", "X300" does not.
TEST_F(LedConfigFinderTest, ProductFileIsChosenInByteOrder) {
  write("Acme/X200.yaml", "");
  write("Acme/X200 Pro.yaml", "");
  write("Acme/X300.yaml", "");
  write("Acme/X200.txt", "");
  ASSERT_EQ(find(false), 0);
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\X200 Pro.yaml");  // ' ' sorts before '.'
  fs::remove(fs::path(g_root) / "led_conf/Acme/X200 Pro.yaml");
  fs::remove(fs::path(g_root) / "led_conf/Acme/X200.yaml");
  EXPECT_EQ(find(false), -2);  // neither X300.yaml nor a name without ".yaml" fits
  EXPECT_EQ(path_, "(unset)");
}

// A vendor entry that cannot be listed as a folder is told apart from a malformed file (the
// Windows error of the listing, ERROR_DIRECTORY here, is logged, not returned).
TEST_F(LedConfigFinderTest, UnlistableVendorFolderIsNotAMalformedFile) {
  std::ofstream(fs::path(g_root) / "led_conf/Acme") << "not a folder";
  EXPECT_EQ(find(false), kLedFolderUnlisted);
  EXPECT_EQ(path_, "(unset)");
  EXPECT_EQ(log_.count(warn, "Failed to open C:\\led_conf\\Acme: 267"), 1u);
  EXPECT_EQ(find(true), kLedConfigNoMatch);  // the default file is looked for, not listed
}

// The vendor folder's own index would match any machine. If "." were a candidate, it would occur
// in "X200 v1.5" and that index would be used.
TEST_F(LedConfigFinderTest, FullStopInTheProductNameDoesNotPickTheVendorFolder) {
  id_.sysinfo["product_name"] = "X200 v1.5";
  write("Acme/index.yaml", "index:\n  anything: {other: 1}\n");
  EXPECT_EQ(find(false), -2);
}

// The first entry whose conditions all hold wins. With version 8.1, gen9 fails on product_version
// and mcc on the sku, so acme_cpu is reached; its pattern fits "Acme(R) CPU 9000 @ 3.00GHz".
TEST_F(LedConfigFinderTest, ProductFolderIndex) {
  write("Acme/X200/index.yaml",
        "index:\n"
        "  gen9:\n    sysinfo: {product_name: 'X200 Pro', product_version: '9\\..*'}\n"
        "  mcc:\n    cpu_sku: mcc\n"
        "  acme_cpu:\n    cpu_gen: 'Acme\\(R\\) CPU 9\\d+ @ .*'\n"
        "  fallback:\n    note: matches any machine\n");
  id_.sysinfo["product_version"] = "8.1";
  ASSERT_EQ(find(false), 0);
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\X200\\acme_cpu.yaml");  // named, not checked to exist
  id_.sysinfo["product_version"] = "9.2";
  ASSERT_EQ(find(false), 0);
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\X200\\gen9.yaml");
  id_.sysinfo["product_name"] = "X200 Pro Max";  // whole-text match only
  // acme_cpu still fits this brand and would sort before mcc, so choosing mcc shows that the order
  // in the file decides here.
  id_.sku = "mcc";
  ASSERT_EQ(find(false), 0);
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\X200\\mcc.yaml");
}

// A bad entry ends the search: the empty a stops it with -22 although b would fit any machine. An
// unreadable attribute is also -22, even under the pattern '.*', while a broken regular expression
// gives -5 like unparsable YAML.
TEST_F(LedConfigFinderTest, IndexFailures) {
  struct Case {
    std::string index;
    int32_t rc;
    std::string message;
  } cases[] = {
      {"", -2, "Missing index.yaml in C:\\led_conf\\Acme\\X200"},
      {"other: 1\n", -22, "Invalid index.yaml header format in C:\\led_conf\\Acme\\X200"},
      {"index: [a]\n", -22, "Invalid index.yaml index format in C:\\led_conf\\Acme\\X200"},
      {"index:\n  a: {}\n  b: {x: 1}\n", -22, "Invalid index.yaml attribute format in"},
      {"index:\n  a: {sysinfo: {Name: '.*'}}\n", -22, "Failed to get sysinfo attr Name, "},
      {"index:\n  a: {cpu_gen: '(['}\n", -5,
       "Failed to parse C:\\led_conf\\Acme\\X200\\index.yaml: "},
      {"index:\n  a: {cpu_sku: none}\n", -2, "No matched LED config in C:\\led_conf\\Acme\\X200"},
      {"index: [\n", -5, "Failed to parse"},
  };
  for (const auto& c : cases) {
    fs::remove_all(fs::path(g_root) / "led_conf/Acme");
    fs::create_directories(fs::path(g_root) / "led_conf/Acme/X200");
    // Empty text stands for no index.yaml, not for an empty one.
    if (!c.index.empty()) write("Acme/X200/index.yaml", c.index);
    log_.clear();
    EXPECT_EQ(find(false), c.rc) << c.index;
    EXPECT_EQ(path_, "(unset)");
    size_t n = 0;
    for (auto level : {warn, err}) n += log_.count(level, c.message);
    EXPECT_EQ(n, 1u) << c.index;
  }
}

// A failed sku query counts as "none". The xcc entries do not match although the fake still holds
// "xcc", since it returns the error before writing out. The second row has two sku conditions yet
// expects one warning.
TEST_F(LedConfigFinderTest, UnreadableDieClassChoosesTheNoneDescription) {
  struct Case {
    const char* index;
    int32_t rc;
    const char* chosen;  // file name, when one is chosen
  } cases[] = {
      {"index:\n  a: {cpu_sku: xcc}\n  b: {cpu_sku: none}\n", 0, "b.yaml"},
      {"index:\n  a: {cpu_sku: mcc}\n  b: {cpu_sku: xcc}\n  c: {note: any}\n", 0, "c.yaml"},
      {"index:\n  a: {cpu_sku: xcc}\n", -2, nullptr},
  };
  id_.sku_rc = -2;
  for (const Case& c : cases) {
    fs::remove_all(fs::path(g_root) / "led_conf/Acme");
    write("Acme/X200/index.yaml", c.index);
    log_.clear();
    ASSERT_EQ(find(false), c.rc) << c.index;
    if (c.chosen) {
      EXPECT_EQ(path_, std::string("C:\\led_conf\\Acme\\X200\\") + c.chosen);
    }
    // Said once for the lookup, with the reason.
    EXPECT_EQ(log_.count(warn, "Failed to get cpu sku "), 1u) << c.index;
    EXPECT_EQ(log_.count(warn, "the LED description for cpu_sku \"none\" is chosen"), 1u);
  }
}

TEST_F(LedConfigFinderTest, WhatComesFirstInByteOrderDecides) {
  write("Acme/X200/index.yaml", "index:\n  a: {cpu_sku: none}\n");
  write("Acme/X200 Pro.yaml", "");
  EXPECT_EQ(find(false), -2);  // "X200" sorts first: its index decides, the file is not seen
  EXPECT_EQ(log_.count(warn, "No matched LED config in C:\\led_conf\\Acme\\X200"), 1u);
  write("Acme/Pro.yaml", "");  // sorts before the folder
  ASSERT_EQ(find(false), 0);
  EXPECT_EQ(path_, "C:\\led_conf\\Acme\\Pro.yaml");
}

}  // namespace
}  // namespace zolva
