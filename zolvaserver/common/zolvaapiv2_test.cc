// The resource-change schema zolvaapiv2.proto: descriptors that clients see
// through reflection, and the wire bytes of its messages.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "zolvaapiv2.grpc.pb.h"
#include "zolvaapiv2.pb.h"
#include "zolvaserver/common/testing/schema_test_support.h"

// A namespace of its own: the v1 schema tests beside it use the same helper names.
namespace v2_schema_test {
namespace {

using google::protobuf::FileDescriptor;
using zvapi_test::FromHex;
using zvapi_test::Lines;
using zvapi_test::Missing;
using zvapi_test::ToHex;

// Every field of every message, gaps included (no PhysicalDrive field 25, no
// VirtualDrive field 5, no ManagedResourcesInfo fields 2 and 7).
const char kFieldTable[] = R"(
    ResourceChangeInfo.types=1:repeated ResourceType
    ManagedResourcesInfo.pds=1:repeated PhysicalDrive
    ManagedResourcesInfo.dgs=3:repeated DriveGroup
    ManagedResourcesInfo.vds=4:repeated VirtualDrive
    ManagedResourcesInfo.ets=5:repeated ExportTarget
    ManagedResourcesInfo.rts=6:repeated RemoteTarget
    ManagedResourcesInfo.cc_info=8:ConsistencyCheck
    PhysicalDrive.uuid=1:uint64
    PhysicalDrive.pd_id=2:int32
    PhysicalDrive.dg_uuid=3:uint64
    PhysicalDrive.dg_id=4:int32
    PhysicalDrive.guid=5:string
    PhysicalDrive.slot_id=6:int32
    PhysicalDrive.state=7:zvapi.PhysicalDriveState
    PhysicalDrive.type=8:zvapi.PhysicalDriveType
    PhysicalDrive.model=9:string
    PhysicalDrive.sector_num=10:uint64
    PhysicalDrive.numa_node=11:int32
    PhysicalDrive.vwc=12:zvapi.EnableStatus
    PhysicalDrive.wearout=13:int32
    PhysicalDrive.critical_warning=14:int32
    PhysicalDrive.rebuild_cur_pos=15:uint64
    PhysicalDrive.rebuild_end_pos=16:uint64
    PhysicalDrive.rebuilding_dg_id=17:int32
    PhysicalDrive.rebuilding_dg_uuid=18:uint64
    PhysicalDrive.dg_state=19:zvapi.DriveGroupState
    PhysicalDrive.dev_path=20:string
    PhysicalDrive.estimate_time=21:uint64
    PhysicalDrive.is_locating=22:bool
    PhysicalDrive.is_global_hotspare=23:bool
    PhysicalDrive.hotspares=24:repeated uint64
    PhysicalDrive.lba_shift=26:int32
    PhysicalDrive.vwc_always_on=27:bool
    PhysicalDrive.support_discard_zero=28:bool
    PhysicalDrive.support_write_uncor=29:bool
    DriveGroup.uuid=1:uint64
    DriveGroup.dg_id=2:int32
    DriveGroup.mode=3:zvapi.DriveGroupMode
    DriveGroup.state=4:zvapi.DriveGroupState
    DriveGroup.block_num=5:uint64
    DriveGroup.free_block_num=6:uint64
    DriveGroup.used_block_num=7:uint64
    DriveGroup.pd_uuids=8:repeated uint64
    DriveGroup.vd_num=9:int32
    DriveGroup.attrs=10:map<string,string>
    DriveGroup.sync_cur_pos=11:uint64
    DriveGroup.sync_end_pos=12:uint64
    DriveGroup.rebuilding_dg_uuid=13:uint64
    DriveGroup.cc_running=14:bool
    DriveGroup.cc_error=15:bool
    DriveGroup.estimate_time=16:uint64
    DriveGroup.nqn=17:string
    DriveGroup.vendor=18:string
    DriveGroup.model=19:string
    DriveGroup.serial=20:string
    DriveGroup.fw_rev=21:string
    DriveGroup.prefer_cx=22:uint64
    DriveGroup.running_cx=23:uint64
    DriveGroup.strip_shift=24:uint32
    DriveGroup.cur_vwc=25:bool
    DriveGroup.saved_vwc=26:bool
    DriveGroup.cur_pd_vwc=27:bool
    DriveGroup.saved_pd_vwc=28:bool
    DriveGroup.is_pd_support_vwc=29:bool
    DriveGroup.is_pd_vwc_always_on=30:bool
    DriveGroup.is_all_ssd=31:bool
    DriveGroup.journal_support=32:bool
    DriveGroup.journal_mode=33:zvapi.DriveGroupJournalMode
    DriveGroup.can_manual_online=34:bool
    DriveGroup.is_rescue_mode_enabled=35:bool
    DriveGroup.copyback_running=36:bool
    DriveGroup.copyback_src_pd_id=37:int32
    DriveGroup.copyback_dst_pd_id=38:int32
    DriveGroup.copyback_spare=39:bool
    DriveGroup.support_write_uncor=40:bool
    DriveGroup.is_pd_need_discard_zero=41:bool
    VirtualDrive.uuid=1:uint64
    VirtualDrive.vd_id=2:int32
    VirtualDrive.dg_uuid=3:uint64
    VirtualDrive.dg_id=4:int32
    VirtualDrive.block_num=6:uint64
    VirtualDrive.dev_path=7:string
    VirtualDrive.subsys_name=8:string
    VirtualDrive.vd_state=9:zvapi.DriveGroupState
    VirtualDrive.cache_state=10:zvapi.StripeCacheState
    VirtualDrive.cache_uuid=11:uint64
    VirtualDrive.backend_uuid=12:uint64
    VirtualDrive.serial=13:string
    VirtualDrive.et_uuids=14:repeated uint64
    VirtualDrive.sync_status=15:float
    ExportTarget.et_id=1:int32
    ExportTarget.uuid=2:uint64
    ExportTarget.port_id=3:int32
    ExportTarget.trans_type=4:string
    ExportTarget.addr_fam=5:string
    ExportTarget.srvc_id=6:string
    ExportTarget.interface=7:string
    ExportTarget.ip=8:string
    ExportTarget.subsystem_uuids=9:repeated uint64
    RemoteTarget.rt_id=1:int32
    RemoteTarget.uuid=2:uint64
    RemoteTarget.trans_type=3:string
    RemoteTarget.trans_addr=4:string
    RemoteTarget.addr_fam=5:string
    RemoteTarget.srvc_id=6:string
    RemoteTarget.nqn_ns_wwids=7:map<string,zvapi.NqnNamespace>
    ConsistencyCheck.setting=1:ConsistencyCheckSetting
    ConsistencyCheck.cur_tasks=2:map<uint32,ConsistencyCheckTaskInfo>
    ConsistencyCheckSetting.schedule_mode=1:zvapi.CCScheduleMode
    ConsistencyCheckSetting.schedule_base_epoch=2:int64
    ConsistencyCheckSetting.next_schedule_epoch=3:int64
    ConsistencyCheckSetting.cc_policy=4:zvapi.CCPolicy
    ConsistencyCheckSetting.excluded_dg_ids=5:repeated uint32
    ConsistencyCheckSetting.excluded_dg_uuids=6:repeated uint64
    ConsistencyCheckTaskInfo.running=1:bool
    ConsistencyCheckTaskInfo.manual=2:bool
    ConsistencyCheckTaskInfo.ctlr_id=3:int32
    ConsistencyCheckTaskInfo.ctlr_uuid=4:uint64
    ConsistencyCheckTaskInfo.started_epoch=5:int64
    ConsistencyCheckTaskInfo.end_epoch=6:int64
    ConsistencyCheckTaskInfo.policy=7:zvapi.CCPolicy
    ConsistencyCheckTaskInfo.cur_idx=8:int32
    ConsistencyCheckTaskInfo.sub_tasks=9:repeated ConsistencyCheckSubTask
    ConsistencyCheckSubTask.dg_id=1:uint32
    ConsistencyCheckSubTask.dg_uuid=2:uint64
    ConsistencyCheckSubTask.cur_pos=3:uint64
    ConsistencyCheckSubTask.end_pos=4:uint64
    ConsistencyCheckSubTask.started_epoch=5:int64
    ConsistencyCheckSubTask.end_epoch=6:int64
    ConsistencyCheckSubTask.aborted=7:bool
    ConsistencyCheckSubTask.nr_cc_errors=8:uint32
    ConsistencyCheckSubTask.nr_ic_errors=9:uint32
    ConsistencyCheckSubTask.estimate_time=10:uint64
)";

// Any message of the schema would lead to the same file descriptor. It describes the code linked
// into the test, so no .proto file is read at run time.
const FileDescriptor* File() {
  return zvapiv2::ResourceChangeInfo::descriptor()->file();
}

// Takes the base class so that one helper serves all messages. A failed serialization is recorded
// but does not stop the test.
std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(ZolvaApiV2Schema, FileImportsTheVersionOneSchemaByName) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "zolvaapiv2.proto");
  EXPECT_EQ(file->package(), "zvapiv2");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Fatal on a mismatch, because dependency(0) below needs at least one import.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "zolvaapi.proto");
  // Compares addresses and not names: the import must resolve to the very descriptor that the v1
  // code in this process uses, so that types such as zvapi.Void are shared by both schemas.
  EXPECT_EQ(file->dependency(0), zvapi::Void::descriptor()->file());
  google::protobuf::FileDescriptorProto proto;
  // Options are checked on a proto copy because there has_options() tells an absent options block
  // from one that is merely empty. Adding any file option to the schema makes this fail.
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
}

TEST(ZolvaApiV2Schema, EnumAndMessagesInOrder) {
  ASSERT_EQ(File()->enum_type_count(), 1);
  // The whole enum is compared as one string, so a renamed, renumbered or added value fails. The
  // numbers are not contiguous: ZOLVA_CC is 8, SERVICE_STATUS is 10, and 9 is undeclared.
  EXPECT_EQ(zvapi_test::EnumTable(File()),
            (std::vector<std::string>{"ResourceType:ZOLVA_PD=0,ZOLVA_DG=1,ZOLVA_VD=2,ZOLVA_CX=3,"
                                      "ZOLVA_ET=4,ZOLVA_RT=5,ZOLVA_ND=6,ZOLVA_SD=7,ZOLVA_CC=8,"
                                      "SERVICE_STATUS=10"}));
  std::vector<std::string> names;
  // Descriptors list messages in declaration order, and the vectors are compared element by
  // element. Moving a message within the schema therefore fails here even though its wire format
  // stays the same.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    names.push_back(File()->message_type(i)->name());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ResourceChangeInfo", "ManagedResourcesInfo", "PhysicalDrive",
                                      "DriveGroup", "VirtualDrive", "ExportTarget", "RemoteTarget",
                                      "ConsistencyCheck", "ConsistencyCheckSetting",
                                      "ConsistencyCheckTaskInfo", "ConsistencyCheckSubTask"}));
}

TEST(ZolvaApiV2Schema, EveryFieldHasItsNumberAndType) {
  const auto expected = Lines(kFieldTable);
  const auto actual = zvapi_test::FieldTable(File());
  // The comparison runs in both directions: this one reports table lines that the schema lacks,
  // the next one schema fields that the table lacks. A field with a changed type or number shows
  // up in both, once in its old form and once in its new one.
  EXPECT_EQ(Missing(expected, actual), std::vector<std::string>{}) << "fields absent or changed";
  EXPECT_EQ(Missing(actual, expected), std::vector<std::string>{}) << "fields not in the table";
  // The counts follow from the highest number less the gaps: PhysicalDrive ends at 29 without 25,
  // giving 28; DriveGroup runs from 1 to 41 with no gap; VirtualDrive ends at 15 without 5, giving
  // 14.
  EXPECT_EQ(zvapiv2::PhysicalDrive::descriptor()->field_count(), 28);
  EXPECT_EQ(zvapiv2::DriveGroup::descriptor()->field_count(), 41);
  EXPECT_EQ(zvapiv2::VirtualDrive::descriptor()->field_count(), 14);
}

TEST(ZolvaApiV2Schema, ServiceHasAStreamAndAUnaryCall) {
  // The counts are fatal checks because the descriptors are then fetched by index, which is not
  // valid beyond the count.
  ASSERT_EQ(File()->service_count(), 1);
  const auto* s = File()->service(0);
  EXPECT_EQ(s->full_name(), "zvapiv2.ZolvaAPIV2");
  ASSERT_EQ(s->method_count(), 2);
  // Methods are looked up by position, so their declaration order in the service is part of what
  // is tested.
  const auto* listen = s->method(0);
  EXPECT_EQ(listen->name(), "ListenResourceChange");
  EXPECT_EQ(listen->input_type()->full_name(), "zvapi.Void");
  EXPECT_EQ(listen->output_type()->full_name(), "zvapiv2.ResourceChangeInfo");
  EXPECT_FALSE(listen->client_streaming());
  // This flag alone separates the two calls' shapes: both take a single Void, but here the server
  // may send many ResourceChangeInfo messages, while ManagedResources answers once.
  EXPECT_TRUE(listen->server_streaming());
  const auto* snapshot = s->method(1);
  EXPECT_EQ(snapshot->name(), "ManagedResources");
  EXPECT_EQ(snapshot->input_type()->full_name(), "zvapi.Void");
  EXPECT_EQ(snapshot->output_type()->full_name(), "zvapiv2.ManagedResourcesInfo");
  EXPECT_FALSE(snapshot->client_streaming());
  EXPECT_FALSE(snapshot->server_streaming());

  // The generated base class is used without overrides, to show what a server answers for a method
  // it does not implement.
  zvapiv2::ZolvaAPIV2::Service base;
  zvapi::Void in;
  zvapiv2::ManagedResourcesInfo out;
  // The default implementation returns its status without using the arguments, so a null context
  // is acceptable here; an overriding implementation could not be called this way.
  EXPECT_EQ(base.ManagedResources(nullptr, &in, &out).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // The third argument is the stream writer. It can be null for the same reason, as nothing is
  // sent before the status is returned.
  EXPECT_EQ(base.ListenResourceChange(nullptr, &in, nullptr).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// The expected hex is compared as text, so it must match ToHex in spacing and letter case. The
// name ends up as the test's suffix and must be unique among the cases.
struct EncodingCase {
  const char* name;
  // Holds the deferred builder that Built returns, so the message is created while the test runs
  // and a serialization failure is charged to that case.
  std::function<std::string()> encode;
  const char* hex;
};

// Makes a failing case print its name; without an overload GoogleTest would dump the bytes of the
// struct.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

class V2Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(V2Encoding, WritesExactBytes) {
  EXPECT_EQ(ToHex(GetParam().encode()), GetParam().hex);
}

// Returns a function and not the encoded bytes, so a case can store the result directly without
// wrapping it in another lambda. M has to be named by the caller, since it cannot be deduced from
// a lambda.
template <typename M>
std::function<std::string()> Built(std::function<void(M&)> fill) {
  // The capture is by value because fill is a parameter that is gone by the time the returned
  // function runs. Each call starts from a new message, so repeated calls give the same bytes.
  return [fill] {
    M m;
    fill(m);
    return Encode(m);
  };
}

// Worked values for the less obvious cases: sync_status is field 15 with wire type 5, so its tag
// is 15 * 8 + 5 = 7D, and 50.0f is 0x42480000, stored low byte first as 00 00 48 42. A cur_tasks
// entry (12 06) holds key 08 03 and then the nested message 12 02 08 01. An empty but present
// cc_info gives 42 00, while an absent one gives nothing.
INSTANTIATE_TEST_SUITE_P(
    ZolvaApiV2, V2Encoding,
    ::testing::Values(
        EncodingCase{"NoTypes", Built<zvapiv2::ResourceChangeInfo>([](auto&) {}), ""},
        EncodingCase{"TypesPacked", Built<zvapiv2::ResourceChangeInfo>([](auto& m) {
                       // The list begins with ZOLVA_PD, whose number is 0, to show that a zero in
                       // a repeated field is written: after tag 0A and length 04 the first value
                       // byte is 00.
                       for (auto t : {zvapiv2::ZOLVA_PD, zvapiv2::ZOLVA_DG, zvapiv2::ZOLVA_VD,
                                      zvapiv2::ZOLVA_CC}) {
                         m.add_types(t);
                       }
                     }),
                     "0A 04 00 01 02 08"},
        EncodingCase{"HotsparesTwoByteTag", Built<zvapiv2::PhysicalDrive>([](auto& m) {
                       // Field 24 is the point of this case: 24 * 8 + 2 = 194 no longer fits in
                       // seven bits, so the tag becomes C2 01. Then come the length 02 and the two
                       // values.
                       m.add_hotspares(1);
                       m.add_hotspares(2);
                     }),
                     "C2 01 02 01 02"},
        EncodingCase{"SyncStatusFloat",
                     Built<zvapiv2::VirtualDrive>([](auto& m) { m.set_sync_status(50.0f); }),
                     "7D 00 00 48 42"},
        EncodingCase{"SyncStatusZeroLeftOut",
                     Built<zvapiv2::VirtualDrive>([](auto& m) { m.set_sync_status(0.0f); }), ""},
        EncodingCase{"AttrsEntry",
                     Built<zvapiv2::DriveGroup>([](auto& m) { (*m.mutable_attrs())["a"] = "b"; }),
                     "52 06 0A 01 61 12 01 62"},
        EncodingCase{"CurTasksEntry", Built<zvapiv2::ConsistencyCheck>([](auto& m) {
                       (*m.mutable_cur_tasks())[3].set_running(true);
                     }),
                     "12 06 08 03 12 02 08 01"},
        EncodingCase{"NoCcInfo", Built<zvapiv2::ManagedResourcesInfo>([](auto&) {}), ""},
        EncodingCase{"EmptyCcInfo",
                     Built<zvapiv2::ManagedResourcesInfo>([](auto& m) { m.mutable_cc_info(); }),
                     "42 00"},
        EncodingCase{"NegativeEnum", Built<zvapiv2::ConsistencyCheckSetting>([](auto& m) {
                       // Tag 20 is field 4 as a varint. The value is sign-extended to 64 bits,
                       // which takes ten bytes, nine FF and a final 01.
                       m.set_cc_policy(static_cast<zvapi::CCPolicy>(-1));
                     }),
                     "20 FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{"NqnNamespaceValue", Built<zvapiv2::RemoteTarget>([](auto& m) {
                       (*m.mutable_nqn_ns_wwids())["n"].add_wwids("w");
                     }),
                     "3A 08 0A 01 6E 12 03 0A 01 77"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZolvaApiV2Wire, TypesParseUnpackedAndKeepUndeclaredValues) {
  zvapiv2::ResourceChangeInfo unpacked;
  // Each value has its own tag 08 here, including an explicit zero. The parser accepts this form,
  // but writing the message again produces the packed one, so the bytes change while the content
  // does not.
  ASSERT_TRUE(unpacked.ParseFromString(FromHex("08 00 08 01 08 02 08 08")));
  EXPECT_EQ(ToHex(Encode(unpacked)), "0A 04 00 01 02 08");

  zvapiv2::ResourceChangeInfo odd;
  // The packed run holds 0 and 0B, that is 11, which ResourceType does not declare.
  ASSERT_TRUE(odd.ParseFromString(FromHex("0A 02 00 0B")));
  // Fatal on a mismatch, since types(1) is out of range if the undeclared value was dropped.
  ASSERT_EQ(odd.types_size(), 2);
  // The value stays in the list at its own position and is not moved to the unknown fields, so
  // code that switches on a type has to expect numbers outside the enum.
  EXPECT_EQ(odd.types(1), 11);
  EXPECT_EQ(ToHex(Encode(odd)), "0A 02 00 0B");
}

TEST(ZolvaApiV2Wire, UnknownField25IsKeptAfterDeclaredFields) {
  zvapiv2::PhysicalDrive pd;
  // Tag C8 01 is 25 * 8 = 200 as a varint, followed by the value 5. It is placed ahead of uuid (08
  // 01) so that a change of order becomes visible.
  ASSERT_TRUE(pd.ParseFromString(FromHex("C8 01 05 08 01")));
  EXPECT_EQ(pd.uuid(), 1u);
  EXPECT_EQ(pd.GetReflection()->GetUnknownFields(pd).field_count(), 1);
  // The unknown field now follows uuid. A program built with this schema can pass on field 25
  // without understanding it, though not at its original place in the bytes.
  EXPECT_EQ(ToHex(Encode(pd)), "08 01 C8 01 05");
}

TEST(ZolvaApiV2Wire, InvalidUtf8InAttrsFailsToParse) {
  zvapiv2::DriveGroup dg;
  // Field 10 holds an entry whose key is the single byte FF, which is never valid in UTF-8.
  EXPECT_FALSE(dg.ParseFromString(FromHex("52 06 0A 01 FF 12 01 62")));
  // Here the key is a valid "a" and the value is bad, so both halves of the entry are shown to be
  // checked.
  EXPECT_FALSE(dg.ParseFromString(FromHex("52 06 0A 01 61 12 01 FF")));
  // The same entry with valid text on both sides, which shows that the bad byte caused the
  // failures and not the framing. Reusing dg works because ParseFromString clears the message
  // before it reads.
  EXPECT_TRUE(dg.ParseFromString(FromHex("52 06 0A 01 61 12 01 62")));
}

}  // namespace
}  // namespace v2_schema_test
