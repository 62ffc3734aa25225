// Wire behaviour of the zvapi messages that the programs rely on: exact bytes
// of the encodings, parse rules, merge rules, UTF-8 checks, oneofs, and a
// stored configuration that comes back from a file unchanged.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/common/testing/schema_test_support.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using zvapi_test::FromHex;
using zvapi_test::ToHex;

// A failed serialization is recorded without ending the test, and the caller still gets a string
// back, so its own comparison runs and reports too.
std::string Encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// The runtime's log lines during a test (UTF-8 errors are reported there).
class LogCapture {
 public:
  // SetLogHandler replaces the handler for the whole process and returns the one it displaced,
  // which the destructor puts back. Captures therefore have to end in the reverse order of their
  // creation.
  LogCapture() { previous_ = google::protobuf::SetLogHandler(&LogCapture::Handle); }
  ~LogCapture() {
    // The old handler goes back first, so nothing more is captured; then the shared list is
    // emptied, because it outlives this object and the next capture would otherwise see these
    // lines.
    google::protobuf::SetLogHandler(previous_);
    lines().clear();
  }
  // The list is static because the handler is a plain function pointer and carries no instance.
  // Every LogCapture therefore reads and clears the same list.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Both texts must occur in one log line; a field name in one line and the operation in another
  // do not count as a match.
  bool Contains(const std::string& a, const std::string& b) const {
    for (const auto& line : lines()) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

// The name becomes the test's suffix through the generator at the end of the instantiation, so it
// has to be unique and made of letters, digits or underscores.
struct EncodingCase {
  const char* name;
  // Called from the test body, so messages are built when the case runs and not while the cases
  // are being registered.
  std::function<std::string()> encode;
  // Compared as text with the output of ToHex, so spacing and upper case matter; an empty string
  // means that no bytes are written.
  const char* hex;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of a raw dump
// of the struct.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesExactBytes) {
  EXPECT_EQ(ToHex(GetParam().encode()), GetParam().hex);
}

// M cannot be deduced from a lambda passed as std::function, so callers name it; their generic
// auto& parameter then becomes M&.
template <typename M>
std::string Built(std::function<void(M&)> fill) {
  M m;
  fill(m);
  return Encode(m);
}

// A tag is the field number shifted left by three, plus the wire type, written as a varint. For
// numa_node in NVMeDrive that is 2047 * 8 + 0 = 0x3FF8, which splits into F8 7F. The value -1 is
// sign-extended to 64 bits before encoding and so takes ten bytes, nine FF and a final 01.
INSTANTIATE_TEST_SUITE_P(
    ZolvaApi, Encoding,
    ::testing::Values(
        EncodingCase{"Void", [] { return Encode(zvapi::Void()); }, ""},
        EncodingCase{"NumaNodeMinusOne",
                     [] { return Built<zvapi::NVMeDrive>([](auto& m) { m.set_numa_node(-1); }); },
                     "F8 7F FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{"NumaNodeZeroLeftOut",
                     [] { return Built<zvapi::NVMeDrive>([](auto& m) { m.set_numa_node(0); }); },
                     ""},
        EncodingCase{"PackedPdIds",
                     [] {
                       // Packed numbers share one tag: 0A is field 1 with wire type 2, 03 is the
                       // length in bytes, and one byte follows for each id.
                       return Built<zvapi::PhysicalDriveListIDReply>([](auto& m) {
                         m.add_pd_ids(1);
                         m.add_pd_ids(2);
                         m.add_pd_ids(3);
                       });
                     },
                     "0A 03 01 02 03"},
        EncodingCase{"AbstractNumaNodeField2046",
                     [] {
                       // 2046 * 8 = 0x3FF0 gives the tag F0 7F. In PhysicalDriveInfo the same
                       // number belongs to smart_log, so the two messages cannot be decoded as one
                       // another.
                       return Built<zvapi::PhysicalDriveAbstract>(
                           [](auto& m) { m.set_numa_node(-1); });
                     },
                     "F0 7F FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{
            "AbstractUuidField2047",
            [] { return Built<zvapi::PhysicalDriveAbstract>([](auto& m) { m.set_uuid(1); }); },
            "F8 7F 01"},
        EncodingCase{"InfoSmartLogAndNumaNode",
                     [] {
                       return Built<zvapi::PhysicalDriveInfo>([](auto& m) {
                         // Calling the mutable accessor is enough to make the sub-message present.
                         // It is written as tag F2 7F (field 2046, wire type 2) with length 00,
                         // ahead of field 2047.
                         m.mutable_smart_log();
                         m.set_numa_node(-1);
                       });
                     },
                     "F2 7F 00 F8 7F FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{"EmptySubMessageIsWritten",
                     [] { return Built<zvapi::ZolvaConfig>([](auto& m) { m.mutable_cc_conf(); }); },
                     "6A 00"},
        EncodingCase{"FieldsInNumberOrder",
                     [] {
                       return Built<zvapi::FailedIDStatus>([](auto& m) {
                         // The setters run in the reverse of field order on purpose: the bytes
                         // still come out as id (08 02), code (10 09) and text (1A 01 78).
                         m.set_error_message("x");
                         m.set_code(9);
                         m.set_id(2);
                       });
                     },
                     "08 02 10 09 1A 01 78"},
        EncodingCase{"NegativeEnumTenBytes",
                     [] {
                       // Enum values are encoded like int32, so a negative one is sign-extended to
                       // ten bytes just as numa_node is.
                       return Built<zvapi::CCSetPolicyRequest>(
                           [](auto& m) { m.set_policy(static_cast<zvapi::CCPolicy>(-1)); });
                     },
                     "08 FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{"DriveGroupCreateReplyZeros",
                     [] {
                       // Setting a number to zero leaves no trace on the wire, so a reader cannot
                       // tell a returned id of 0 from one that was never set.
                       return Built<zvapi::DriveGroupCreateReply>([](auto& m) {
                         m.set_dg_id(0);
                         m.set_dg_uuid(0);
                       });
                     },
                     ""},
        EncodingCase{"VirtualDriveCreateReplyZeros",
                     [] {
                       return Built<zvapi::VirtualDriveCreateReply>([](auto& m) {
                         m.set_vd_id(0);
                         m.set_vd_uuid(0);
                       });
                     },
                     ""},
        EncodingCase{"MapEntryKeyAndValue",
                     [] {
                       // A map entry travels as a small message with the key as field 1 and the
                       // value as field 2: tag 32 (field 6), length 4, then 08 03 for key 3 and 10
                       // 01 for true.
                       return Built<zvapi::CCConfig>(
                           [](auto& m) { (*m.mutable_dg_cc_error())[3] = true; });
                     },
                     "32 04 08 03 10 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZolvaApiWire, EveryDefaultMessageEncodesToNothing) {
  // Any message of the schema leads to its file descriptor. The loop then covers the top-level
  // messages, so a newly added one is tested without editing this list; nested types such as map
  // entries are not visited.
  const auto* file = zvapi::Void::descriptor()->file();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int i = 0; i < file->message_type_count(); ++i) {
    // The prototype stays owned by the factory, while New() hands over a fresh object that the
    // unique_ptr must free.
    const Message* prototype = factory->GetPrototype(file->message_type(i));
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> m(prototype->New());
    EXPECT_EQ(Encode(*m), "") << m->GetTypeName();
    // And nothing parses into a message equal to a new one.
    std::unique_ptr<Message> parsed(prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(""));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *m)) << m->GetTypeName();
  }
}

TEST(ZolvaApiWire, RepeatedNumbersParsePackedAndUnpacked) {
  // The same list in three forms: one packed run, three separate elements, and a mix where 08 01
  // gives the first element and 0A 02 appends the two bytes 02 03.
  for (const char* hex : {"0A 03 01 02 03", "08 01 08 02 08 03", "08 01 0A 02 02 03"}) {
    zvapi::PhysicalDriveListIDReply m;
    ASSERT_TRUE(m.ParseFromString(FromHex(hex))) << hex;
    EXPECT_EQ(std::vector<uint32_t>(m.pd_ids().begin(), m.pd_ids().end()),
              (std::vector<uint32_t>{1, 2, 3}))
        << hex;
  }
}

TEST(ZolvaApiWire, ParseRulesForRepeatedOccurrences) {
  // A singular number: the last occurrence wins.
  zvapi::PingRequest ping;
  // Tag 08 is field 1 as a varint; it arrives with 1 and then with 2.
  ASSERT_TRUE(ping.ParseFromString(FromHex("08 01 08 02")));
  EXPECT_EQ(ping.seed(), 2u);

  // A singular sub-message occurring twice is merged.
  zvapi::PhysicalDriveDescribeReply reply;
  // Field 2 arrives twice, first holding 08 05 and then 10 07. If the second replaced the first,
  // slot_id would read 0 instead of 5.
  ASSERT_TRUE(reply.ParseFromString(FromHex("12 02 08 05 12 02 10 07")));
  EXPECT_EQ(reply.physical_drive().slot_id(), 5);
  EXPECT_EQ(reply.physical_drive().pd_id(), 7);

  // Two map entries with the same key: the later value stays.
  zvapi::DriveGroupInfo info;
  // Both entries are field 9 with length 6 and key 6B ("k"); the values are 31 ("1") and then 32
  // ("2").
  ASSERT_TRUE(info.ParseFromString(FromHex("4A 06 0A 01 6B 12 01 31 4A 06 0A 01 6B 12 01 32")));
  // Fatal on a mismatch, because at() below aborts the process when the key is missing.
  ASSERT_EQ(info.attrs().size(), 1u);
  EXPECT_EQ(info.attrs().at("k"), "2");

  // Enumerations are open: an undeclared number is kept as a number.
  zvapi::CCSetPolicyRequest policy;
  ASSERT_TRUE(policy.ParseFromString(FromHex("08 07")));
  EXPECT_EQ(static_cast<int>(policy.policy()), 7);
  // Writing the message again shows that 7 is neither dropped nor replaced by a declared value.
  EXPECT_EQ(ToHex(Encode(policy)), "08 07");
}

TEST(ZolvaApiWire, UnknownFieldsSurviveAfterKnownOnes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Field 99 (unknown) before field 1; a known number with another wire type
  // (field 1 as length-delimited) is kept as unknown too.
  for (const Case& c : {Case{"98 06 01 08 07", "08 07 98 06 01"}, Case{"0A 01 41", "0A 01 41"}}) {
    zvapi::PingRequest m;
    // Tag 98 06 is 99 * 8 = 792 as a varint: the low seven bits 0x18 with the continuation bit
    // give 98, and 792 / 128 leaves 6. A type mismatch in the second input does not fail the
    // parse.
    ASSERT_TRUE(m.ParseFromString(FromHex(c.in))) << c.in;
    EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1) << c.in;
    // In the first case the order changes from input to output, since unknown fields are written
    // behind the known ones. A reader must not depend on bytes passing through in their original
    // order.
    EXPECT_EQ(ToHex(Encode(m)), c.out) << c.in;
  }
}

TEST(ZolvaApiWire, InvalidUtf8FailsParseAndNamesTheField) {
  struct Case {
    // Hides the message type, so one table can cover several messages; each call parses into a
    // temporary.
    std::function<bool(const std::string&)> parse;
    const char* hex;
    const char* field;
  };
  // FF can never occur in UTF-8, and C3 announces a two-byte character that 28 does not continue.
  // The two AttrsEntry cases differ in which half of the entry is bad, because key and value are
  // checked and named separately.
  const std::vector<Case> cases = {
      {[](const std::string& b) { return zvapi::NVMeDrive().ParseFromString(b); }, "0A 01 FF",
       "zvapi.NVMeDrive.nqn"},
      {[](const std::string& b) { return zvapi::PhysicalDriveInfo().ParseFromString(b); },
       "52 06 0A 01 FF 12 01 61", "zvapi.PhysicalDriveInfo.AttrsEntry.key"},
      {[](const std::string& b) { return zvapi::PhysicalDriveInfo().ParseFromString(b); },
       "52 06 0A 01 61 12 01 FF", "zvapi.PhysicalDriveInfo.AttrsEntry.value"},
      {[](const std::string& b) { return zvapi::HotsparePDs().ParseFromString(b); }, "0A 02 C3 28",
       "zvapi.HotsparePDs.pd_guids"},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that each case starts with an empty list and cannot pass on the
    // line logged by an earlier one.
    LogCapture log;
    EXPECT_FALSE(c.parse(FromHex(c.hex))) << c.field;
    EXPECT_TRUE(log.Contains(c.field, "parsing")) << c.field;
  }
  // Bytes fields are not text: any byte is accepted.
  zvapi::MDPhysicalDrive md;
  // Tag 3A is field 7 with length 2, so the payload is FF 00.
  EXPECT_TRUE(md.ParseFromString(FromHex("3A 02 FF 00")));
  // The explicit length keeps the trailing zero byte, which would otherwise end the literal.
  EXPECT_EQ(md.part_table(), std::string("\xFF\0", 2));
}

TEST(ZolvaApiWire, InvalidUtf8InMemoryStillSerializesWithAnError) {
  LogCapture log;
  zvapi::NVMeDrive m;
  m.set_nqn("\xFF");
  std::string bytes;
  // Writing is more lenient than parsing: these are the very bytes that NVMeDrive refuses to parse
  // in the test above. A sender can therefore succeed while its receiver rejects the message.
  EXPECT_TRUE(m.SerializeToString(&bytes));
  EXPECT_EQ(ToHex(bytes), "0A 01 FF");
  EXPECT_TRUE(log.Contains("zvapi.NVMeDrive.nqn", "serializing"));
}

TEST(ZolvaApiWire, MergeFromCopiesOnlyWhatIsSet) {
  zvapi::FailedIDStatus target;
  target.set_id(4);
  target.set_code(9);
  target.set_error_message("PD4 is still used by DG1");
  zvapi::FailedIDStatus from;  // code 0, empty text
  from.set_id(5);
  // Zero and empty text count as unset, so a merge cannot reset code or error_message; that takes
  // a direct setter or CopyFrom.
  target.MergeFrom(from);
  EXPECT_EQ(target.id(), 5u);
  EXPECT_EQ(target.code(), 9u);
  EXPECT_EQ(target.error_message(), "PD4 is still used by DG1");
}

TEST(ZolvaApiWire, MergeFromRepeatedMapsSubMessagesAndUnknowns) {
  zvapi::ZolvaConfig target;
  target.mutable_led_conf()->set_vendor("V");
  target.mutable_led_conf()->add_led_bdf(1);
  auto& dg0 = (*target.mutable_dg_map())[0];
  // Gives the old entry a mode that the incoming one lacks, so that replacing the value can be
  // told apart from merging it.
  dg0.set_mode(zvapi::DGM_RAID1);
  dg0.set_name("old");
  (*target.mutable_dg_map())[1].set_dg_id(1);

  zvapi::ZolvaConfig from;
  from.mutable_led_conf()->set_product("P");
  from.mutable_led_conf()->add_led_bdf(2);
  (*from.mutable_dg_map())[0].set_name("new");
  // Stands for a field that this schema does not declare; merging has to carry it along.
  from.GetReflection()->MutableUnknownFields(&from)->AddVarint(100, 42);

  target.MergeFrom(from);
  // Sub-message merged field by field, repeated appended.
  EXPECT_EQ(target.led_conf().vendor(), "V");
  EXPECT_EQ(target.led_conf().product(), "P");
  EXPECT_EQ(
      std::vector<uint32_t>(target.led_conf().led_bdf().begin(), target.led_conf().led_bdf().end()),
      (std::vector<uint32_t>{1, 2}));
  // Map value of an equal key replaced whole; other keys kept.
  EXPECT_EQ(target.dg_map().at(0).name(), "new");
  // The mode fell back to its default, because the incoming entry for key 0 held a name and
  // nothing else.
  EXPECT_EQ(target.dg_map().at(0).mode(), zvapi::DGM_UNKNOWN);
  EXPECT_EQ(target.dg_map().at(1).dg_id(), 1);
  const auto& unknown = target.GetReflection()->GetUnknownFields(target);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 100);

  // CopyFrom itself changes nothing; CopyFrom another replaces everything.
  const std::string before = Encode(target);
  // Copying clears the target before merging, so without a self-check this call would wipe the
  // message.
  target.CopyFrom(target);
  EXPECT_EQ(Encode(target), before);
  target.CopyFrom(zvapi::ZolvaConfig());
  EXPECT_EQ(Encode(target), "");
}

TEST(ZolvaApiWire, OneofCaseFollowsTheMemberSet) {
  // Case constants equal the field numbers, so these checks pin the wire numbers as well. The same
  // member name can differ between messages: kLedConf is 2 here and 1 in ConfigDescribeReply.
  EXPECT_EQ(zvapi::ConfigEditRequest::kLedConf, 2);
  EXPECT_EQ(zvapi::ConfigEditRequest::kSedConf, 3);
  EXPECT_EQ(zvapi::ConfigDescribeReply::kLedConf, 1);
  EXPECT_EQ(zvapi::ConfigDescribeReply::kSedReply, 2);
  EXPECT_EQ(zvapi::ConfigDeleteRequest::kSedReq, 2);

  zvapi::ConfigEditRequest m;
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::VALUE_NOT_SET);
  // Reading an inactive member returns the shared default instance, compared here by address, and
  // does not select the member.
  EXPECT_EQ(&m.led_conf(), &zvapi::LedConfig::default_instance());
  m.mutable_led_conf()->set_vendor("V");
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::kLedConf);
  // The mutable accessor alone selects sed_conf and discards led_conf together with its vendor,
  // even though no field of sed_conf is set.
  m.mutable_sed_conf();
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::kSedConf);
  EXPECT_FALSE(m.has_led_conf());
  EXPECT_EQ(m.led_conf().vendor(), "");
  m.clear_value();
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::VALUE_NOT_SET);

  // On the wire the later member wins; merging switches members.
  ASSERT_TRUE(m.ParseFromString(FromHex("08 01 12 00 1A 00")));
  // The input held 08 01 for field 1, then an empty field 2 (12 00) and an empty field 3 (1A 00).
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::kSedConf);
  zvapi::ConfigEditRequest led;
  led.mutable_led_conf()->set_product("P");
  m.MergeFrom(led);
  EXPECT_EQ(m.value_case(), zvapi::ConfigEditRequest::kLedConf);
  EXPECT_EQ(m.led_conf().product(), "P");
}

// A configuration full of entries, maps and unknown fields included, written
// to a file and read back, is the same message byte for byte.
zvapi::ZolvaConfig FullConfig() {
  zvapi::ZolvaConfig c;
  c.set_config_ver(4);
  c.set_config_epoch(17);
  c.set_uuid_low(0x2123456789ABCDEFull);
  c.set_uuid_high(0x3FEDCBA987654321ull);
  c.set_zolva_ver(0x10200030000ull);
  auto& legacy = (*c.mutable_pd_map())["nqn.legacy"];
  legacy.set_flags(zvapi::PDF_USED);
  (*c.mutable_pd_id_map())[3] = "nqn.legacy";
  auto& pd = (*c.mutable_pd_map_v3())[0];
  // Zero equals the default and is not written; the entry itself survives because its map key
  // identifies it.
  pd.set_pd_id(0);
  pd.set_dg_id(-1);
  pd.set_guid("nqn.2014-08.org.nvmexpress:uuid:0001");
  pd.set_flags(zvapi::PDF_HOTSPARE | zvapi::PDF_NO_METADATA);
  // The largest 64-bit value, which needs the longest varint of ten bytes.
  pd.set_rebuild_pos(~0ull);
  pd.set_pd_type(zvapi::PDT_NVME_PCI);
  pd.set_timeout_ms(20000);
  pd.set_backup_slot_bdf(0xFFFFFF);
  pd.set_backup_slot_domain(255);
  pd.set_uuid(0xFA002AC0);
  // Puts an unknown field inside a map value, a level deeper than the ones added to the
  // configuration itself below.
  pd.GetReflection()->MutableUnknownFields(&pd)->AddVarint(12, 1);
  auto& dg = (*c.mutable_dg_map())[2];
  dg.set_dg_id(2);
  dg.set_mode(zvapi::DGM_RAID5);
  dg.set_block_num(3000000);
  dg.set_flags(zvapi::DGF_SKIP_HEAD_STRIPE | zvapi::DGF_INIT);
  (*dg.mutable_physical_drives_map())[0] = "nqn.a";
  (*dg.mutable_physical_drives_map())[1] = "nqn.b";
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(2);
  vd.set_nqn("nqn.2020-05.example:SER00010123456789ABCDEF");
  vd.set_cache_dg_vd_id(-1);
  vd.set_block_offset(3);
  dg.set_rebuild_speed(zvapi::RBS_HIGH);
  dg.set_sync_pos(0);
  dg.set_init_type(zvapi::DGIT_BACKGROUND);
  dg.set_uuid(0xFA002AC1);
  auto& target = (*c.mutable_target_map())[7];
  target.set_target_id(7);
  target.set_trans_addr("192.0.2.1");
  target.set_uuid(99);
  auto& port = (*c.mutable_exported_map())[1];
  port.set_port_id(1);
  port.mutable_iface_ip()->set_interface("eth0");
  port.mutable_iface_ip()->set_ip("192.0.2.2");
  auto& sub = (*port.mutable_subsystems())["s"];
  sub.set_target_name("t");
  sub.set_dg_id(2);
  sub.set_enable(true);
  (*c.mutable_hotspares())[-1].add_pd_guids("nqn.spare");
  (*c.mutable_hotspares())[2];
  auto* led = c.mutable_led_conf();
  led->set_vendor("Vendor");
  led->add_led_bdf(0x3B0000);
  // Unlike a zero in a singular field, a zero element of a repeated field is written and must come
  // back.
  led->add_led_domain(0);
  (*led->mutable_pwr_state())[zvapi::LS_BLINK] = 2;
  (*led->mutable_pattern())[zvapi::LP_LOCATE].set_attn(zvapi::LS_BLINK);
  auto* step = (*led->mutable_special_pattern())[zvapi::LP_REBUILD].add_pattern_steps();
  step->set_type(zvapi::LT_ATTN);
  step->set_ms(500);
  (*(*c.mutable_sed_conf()->mutable_key_map())["nqn.sed"].mutable_range_key())[0] = "stored";
  auto* cc = c.mutable_cc_conf();
  cc->set_schedule_mode(zvapi::CCS_WEEKLY);
  cc->add_excluded_dgs(1);
  cc->mutable_cur_task()->add_sub_tasks()->set_end_pos(8000000);
  (*cc->mutable_dg_cc_error())[2] = true;
  auto* unknown = c.GetReflection()->MutableUnknownFields(&c);
  unknown->AddVarint(7, 5);
  unknown->AddLengthDelimited(200, "from a newer build");
  return c;
}

std::string Deterministic(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Map iteration order is not fixed, so equal messages may serialize differently. This option
  // sorts entries by key and has to be set before writing starts.
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  // Gives back the unused tail of the buffer. The string is returned before the stream's
  // destructor runs, so without this it could carry surplus bytes.
  coded.Trim();
  return out;
}

TEST(ZolvaApiWire, StoredConfigurationComesBackFromAFileUnchanged) {
  const zvapi::ZolvaConfig written = FullConfig();
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path =
      ::testing::TempDir() + "/zvapi_wire_test_" + std::to_string(::getpid()) + "_zolva.conf";
  {
    // The enclosing block closes the stream, which flushes the data to disk before the file is
    // opened for reading.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(written.SerializeToOstream(&out));
  }
  zvapi::ZolvaConfig read;
  {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(read.ParseFromIstream(&in));
  }
  std::remove(path.c_str());

  EXPECT_TRUE(MessageDifferencer::Equals(read, written));
  // Compared as hex so that a mismatch prints readably; both sides use the deterministic form
  // because the maps hold several entries.
  EXPECT_EQ(ToHex(Deterministic(read)), ToHex(Deterministic(written)));
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 7);
  EXPECT_EQ(unknown.field(1).length_delimited(), "from a newer build");
  const auto& pd = read.pd_map_v3().at(0);
  // The field added to the map value came back with its entry and not at the top level.
  EXPECT_EQ(pd.GetReflection()->GetUnknownFields(pd).field_count(), 1);
  EXPECT_EQ(read.exported_map().at(1).subsystems().at("s").dg_id(), 2);
  EXPECT_EQ(read.hotspares().at(-1).pd_guids(0), "nqn.spare");
}

TEST(ZolvaApiWire, MdConfigRoundTripKeepsBytesAndMaps) {
  zvapi::MDConfig c;
  auto& pd = (*c.mutable_pd_map())[32];
  pd.set_id(32);
  pd.set_dg_id(4);
  // The length of 3 is needed because the data starts with a zero byte; FF and 80 also make it
  // invalid as UTF-8 text.
  pd.set_part_table(std::string("\x00\xFF\x80", 3));
  (*pd.mutable_md_part_map())["md0"] = 1;
  auto& dg = (*c.mutable_dg_map())[4];
  dg.set_id(4);
  dg.set_mode("raid1");
  (*dg.mutable_pds())[32] = "nqn.md";
  (*dg.mutable_vds())[0].set_md_uuid("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
  zvapi::MDConfig read;
  ASSERT_TRUE(read.ParseFromString(Encode(c)));
  EXPECT_TRUE(MessageDifferencer::Equals(read, c));
  // Checks the bytes directly, so a failure here points at part_table and not at the message as a
  // whole.
  EXPECT_EQ(read.pd_map().at(32).part_table(), std::string("\x00\xFF\x80", 3));
}

}  // namespace
