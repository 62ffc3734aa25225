/*
 * Pins the sizes of the two UID tables and the bytes of chosen entries, and checks that an index
 * outside a table gives an empty view.
 */
#include "zolvaserver/sed/opal_tables.h"

#include <gtest/gtest.h>

#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::hex;

// std::span has no equality operator, so the view is copied into a vector that EXPECT_EQ can
// compare.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

TEST(OpalTables, EntriesUsedByTheCommands) {
  EXPECT_EQ(opal_uid_table.size(), 35u);
  EXPECT_EQ(opal_method_table.size(), 16u);
  EXPECT_EQ(bytes(opal_uid(kUidSmuid)), hex("00 00 00 00 00 00 00 FF"));
  EXPECT_EQ(bytes(opal_uid(kUidLockingSp)), hex("00 00 02 05 00 00 00 02"));
  EXPECT_EQ(bytes(opal_uid(kUidAdmin1)), hex("00 00 00 09 00 01 00 01"));
  EXPECT_EQ(bytes(opal_uid(kUidLockingGlobalRange)), hex("00 00 08 02 00 00 00 01"));
  // 34 lies just below 35, the first index past the end that the next test tries; 15 does the same
  // for the methods.
  EXPECT_EQ(bytes(opal_uid(34)), hex("FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(bytes(opal_method(kMethodStartSession)), hex("00 00 00 00 00 00 FF 02"));
  EXPECT_EQ(bytes(opal_method(kMethodSet)), hex("00 00 00 06 00 00 00 17"));
  EXPECT_EQ(bytes(opal_method(15)), hex("00 00 00 06 00 00 08 03"));
}

TEST(OpalTables, MissingIndexIsEmpty) {
  for (int index : {-1, 35, 1000}) EXPECT_TRUE(opal_uid(index).empty()) << index;
  for (int index : {-1, 16}) EXPECT_TRUE(opal_method(index).empty()) << index;
  EXPECT_EQ(opal_uid_table.count(35), 0u);  // looking up adds nothing
}

}  // namespace
}  // namespace zolva
