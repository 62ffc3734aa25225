#include "zolvactl/output/enum_names.h"

#include <gtest/gtest.h>

#include "zolvaapi.pb.h"

namespace zolvactl::zvoutput {
namespace {

// Every value the schema names has the schema's name, and every other value in a wide range
// around them has none, so a value added to the schema fails here until the table has it.
TEST(EnumNames, MatchTheSchema) {
  struct Case {
    const google::protobuf::EnumDescriptor* descriptor;
    std::string (*ours)(int);
  };
  const Case cases[] = {
      {zvapi::PhysicalDriveState_descriptor(), PhysicalDriveStateName},
      {zvapi::DriveGroupState_descriptor(), DriveGroupStateName},
      {zvapi::DriveGroupMode_descriptor(), DriveGroupModeName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    for (int v = -3; v < 64; ++v) {
      const auto* value = c.descriptor->FindValueByNumber(v);
      EXPECT_EQ(c.ours(v), value ? value->name() : "") << v;
    }
  }
  EXPECT_EQ(PhysicalDriveStateName(zvapi::PDS_UNCONFIGURED_GOOD), "PDS_UNCONFIGURED_GOOD");
  EXPECT_EQ(DriveGroupModeName(1 << 30), "");
}

}  // namespace
}  // namespace zolvactl::zvoutput
