// Descriptor checks of zolvaapi.proto: what clients see through reflection and
// what stored files depend on (file settings, declaration order, every field's
// number and type, enumeration numbers, the service's calls).
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "zolvaapi.grpc.pb.h"
#include "zolvaapi.pb.h"
#include "zolvaserver/common/testing/schema_test_support.h"

namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using zvapi_test::Lines;
using zvapi_test::Missing;

// Every field of every message: name, number, kind and type. A changed number
// or type breaks stored configurations and clients.
const char kFieldTable[] = R"(
    Void=empty
    VersionRequest=empty
    VersionReply.server_version=1:string
    VersionReply.kmod_version=2:string
    VersionReply.uuid_low=3:uint64
    VersionReply.uuid_high=4:uint64
    VersionReply.gpu_type=5:int32
    VersionReply.product_line=6:string
    ServiceStatusRequest=empty
    ServiceStatusReply.service_ready=1:bool
    ServiceStatusReply.controller_available=3:bool
    ServiceStatusReply.need_reboot=4:bool
    NVMeDrive.nqn=1:string
    NVMeDrive.slot_id=2:int32
    NVMeDrive.vendor=3:string
    NVMeDrive.model=4:string
    NVMeDrive.serial=5:string
    NVMeDrive.fw_rev=6:string
    NVMeDrive.capacity=7:uint64
    NVMeDrive.dev_path=8:string
    NVMeDrive.binded=9:bool
    NVMeDrive.nsid=10:int32
    NVMeDrive.address=11:string
    NVMeDrive.numa_node=2047:int32
    NVMeDriveListRequest=empty
    NVMeDriveListReply.nvme_drives=2:repeated NVMeDrive
    NVMeDriveListPathRequest=empty
    NVMeDriveListPathReply.nvme_paths=1:repeated string
    FailedIDStatus.id=1:uint32
    FailedIDStatus.code=2:uint32
    FailedIDStatus.error_message=3:string
    PortIdStatus.id=1:uint32
    PortIdStatus.code=2:uint32
    PortIdStatus.error_message=3:string
    PingRequest.seed=1:uint32
    PingReply.seed=1:uint32
    SCSIDrive.wwid=1:string
    SCSIDrive.slot_id=2:int32
    SCSIDrive.model=3:string
    SCSIDrive.capacity=4:uint64
    SCSIDrive.dev_path=5:string
    SCSIDrive.binded=6:bool
    SCSIDriveListRequest=empty
    SCSIDriveListReply.scsi_drives=2:repeated SCSIDrive
    PhysicalDriveConfig.pd_id=1:int32
    PhysicalDriveConfig.dg_id=2:int32
    PhysicalDriveConfig.guid=3:string
    PhysicalDriveConfig.flags=4:uint32
    PhysicalDriveConfig.rebuild_pos=5:uint64
    PhysicalDriveConfig.backup_slot_bdf=6:uint32
    PhysicalDriveConfig.pd_type=7:PhysicalDriveType
    PhysicalDriveConfig.sed_key=8:string
    PhysicalDriveConfig.timeout_ms=9:uint32
    PhysicalDriveConfig.restricted_nr_sects=10:uint64
    PhysicalDriveConfig.backup_slot_domain=11:uint32
    PhysicalDriveConfig.uuid=13:uint64
    PhysicalDriveAbstract.slot_id=1:int32
    PhysicalDriveAbstract.pd_id=2:uint32
    PhysicalDriveAbstract.dg_id=3:int32
    PhysicalDriveAbstract.guid=4:string
    PhysicalDriveAbstract.model=5:string
    PhysicalDriveAbstract.sector_num=6:uint64
    PhysicalDriveAbstract.state=7:PhysicalDriveState
    PhysicalDriveAbstract.rebuild_cur_pos=8:uint64
    PhysicalDriveAbstract.rebuilding_dg_id=9:int32
    PhysicalDriveAbstract.is_locating=10:bool
    PhysicalDriveAbstract.dg_state=11:DriveGroupState
    PhysicalDriveAbstract.sync_cur_pos=12:uint64
    PhysicalDriveAbstract.sync_end_pos=13:uint64
    PhysicalDriveAbstract.devpath=14:string
    PhysicalDriveAbstract.rebuild_end_pos=15:uint64
    PhysicalDriveAbstract.numa_node=2046:int32
    PhysicalDriveAbstract.uuid=2047:uint64
    NVMeSMARTLog.critical_warning=1:uint32
    NVMeSMARTLog.temperature=2:uint32
    NVMeSMARTLog.available_spare=3:uint32
    NVMeSMARTLog.spare_thresh=4:uint32
    NVMeSMARTLog.percent_used=5:uint32
    NVMeSMARTLog.endurance_group_critical_warning_summary=6:uint32
    NVMeSMARTLog.data_units_read_low=7:uint64
    NVMeSMARTLog.data_units_read_high=8:uint64
    NVMeSMARTLog.data_units_written_low=9:uint64
    NVMeSMARTLog.data_units_written_high=10:uint64
    NVMeSMARTLog.host_reads_low=11:uint64
    NVMeSMARTLog.host_reads_high=12:uint64
    NVMeSMARTLog.host_writes_low=13:uint64
    NVMeSMARTLog.host_writes_high=14:uint64
    NVMeSMARTLog.controller_busy_time_low=15:uint64
    NVMeSMARTLog.controller_busy_time_high=16:uint64
    NVMeSMARTLog.power_cycles_low=17:uint64
    NVMeSMARTLog.power_cycles_high=18:uint64
    NVMeSMARTLog.power_on_hours_low=19:uint64
    NVMeSMARTLog.power_on_hours_high=20:uint64
    NVMeSMARTLog.unsafe_shutdown_low=21:uint64
    NVMeSMARTLog.unsafe_shutdown_high=22:uint64
    NVMeSMARTLog.media_errors_low=23:uint64
    NVMeSMARTLog.media_errors_high=24:uint64
    NVMeSMARTLog.number_of_error_log_entries_low=25:uint64
    NVMeSMARTLog.number_of_error_log_entries_high=26:uint64
    NVMeSMARTLog.warning_composite_temperature_time=27:uint32
    NVMeSMARTLog.critical_composite_temperature_time=28:uint32
    NVMeSMARTLog.thermal_temperature_1_transition_count=29:uint32
    NVMeSMARTLog.thermal_temperature_2_transition_count=30:uint32
    NVMeSMARTLog.thermal_temperature_1_total_time=31:uint32
    NVMeSMARTLog.thermal_temperature_2_total_time=32:uint32
    PhysicalDriveInfo.slot_id=1:int32
    PhysicalDriveInfo.pd_id=2:int32
    PhysicalDriveInfo.dg_id=3:int32
    PhysicalDriveInfo.guid=4:string
    PhysicalDriveInfo.model=5:string
    PhysicalDriveInfo.sector_num=6:uint64
    PhysicalDriveInfo.state=7:PhysicalDriveState
    PhysicalDriveInfo.rebuild_cur_pos=8:uint64
    PhysicalDriveInfo.rebuilding_dg_id=9:int32
    PhysicalDriveInfo.attrs=10:map<string,string>
    PhysicalDriveInfo.dg_state=11:DriveGroupState
    PhysicalDriveInfo.sync_cur_pos=12:uint64
    PhysicalDriveInfo.sync_end_pos=13:uint64
    PhysicalDriveInfo.devpath=14:string
    PhysicalDriveInfo.rebuild_end_pos=15:uint64
    PhysicalDriveInfo.uuid=21:uint64
    PhysicalDriveInfo.smart_log=2046:NVMeSMARTLog
    PhysicalDriveInfo.numa_node=2047:int32
    PhysicalDriveCreateRequest.nvme_devs=1:repeated string
    PhysicalDriveCreateRequest.door_bell_forward=2:bool
    PhysicalDriveCreateRequest.replace=3:bool
    PhysicalDriveCreateRequest.pd_ids=4:repeated int32
    PhysicalDriveCreateRequest.restricted_size=5:uint64
    PhysicalDriveCreateRequest.uuid=2046:uint64
    PhysicalDriveCreateRequest.no_metadata=2047:bool
    PhysicalDriveCreateResult.pd_id=1:int32
    PhysicalDriveCreateResult.guid=2:string
    PhysicalDriveCreateResult.code=3:int32
    PhysicalDriveCreateResult.error_message=4:string
    PhysicalDriveCreateResult.reqname=5:string
    PhysicalDriveCreateResult.pd_uuid=6:uint64
    PhysicalDriveCreateReply.pds=1:repeated PhysicalDriveCreateResult
    PhysicalDriveListRequest.dg_id=1:int32
    PhysicalDriveListRequest.all=2:bool
    PhysicalDriveListRequest.free=3:bool
    PhysicalDriveListReply.physical_drives=2:repeated PhysicalDriveAbstract
    PhysicalDriveListIDRequest=empty
    PhysicalDriveListIDReply.pd_ids=1:repeated uint32
    PhysicalDriveDescribeRequest.pd_id=1:int32
    PhysicalDriveDescribeReply.physical_drive=2:PhysicalDriveInfo
    PhysicalDriveDeleteRequest.pd_ids=1:repeated uint32
    PhysicalDriveDeleteRequest.replace=2:bool
    PhysicalDriveDeleteReply.failed_pds=1:repeated FailedIDStatus
    PhysicalDriveReplaceRequest.old_pd=1:int32
    PhysicalDriveReplaceRequest.new_dev_id=2:string
    PhysicalDriveReplaceReply=empty
    PhysicalDriveEditRequest.pd_id=1:int32
    PhysicalDriveEditRequest.attr=2:string
    PhysicalDriveEditRequest.val=3:string
    PhysicalDriveEditReply=empty
    DriveGroupConfig.dg_id=1:int32
    DriveGroupConfig.name=2:string
    DriveGroupConfig.mode=3:DriveGroupMode
    DriveGroupConfig.block_num=4:uint64
    DriveGroupConfig.free_block_num=5:uint64
    DriveGroupConfig.used_block_num=6:uint64
    DriveGroupConfig.flags=7:uint32
    DriveGroupConfig.physical_drives_map=8:map<int32,string>
    DriveGroupConfig.virtual_drives_map=9:map<int32,VirtualDriveConfig>
    DriveGroupConfig.description=10:string
    DriveGroupConfig.rebuild_speed=11:RebuildSpeed
    DriveGroupConfig.sync_pos=12:uint64
    DriveGroupConfig.init_type=13:DriveGroupInitType
    DriveGroupConfig.uuid=29:uint64
    DriveGroupInfo.dg_id=1:int32
    DriveGroupInfo.block_num=2:uint64
    DriveGroupInfo.free_block_num=3:uint64
    DriveGroupInfo.used_block_num=4:uint64
    DriveGroupInfo.mode=5:DriveGroupMode
    DriveGroupInfo.state=6:DriveGroupState
    DriveGroupInfo.pd_ids=7:repeated int32
    DriveGroupInfo.vd_num=8:int32
    DriveGroupInfo.attrs=9:map<string,string>
    DriveGroupInfo.sync_cur_pos=10:uint64
    DriveGroupInfo.sync_end_pos=11:uint64
    DriveGroupInfo.rebuilding_dg_id=12:int32
    DriveGroupInfo.cc_running=13:bool
    DriveGroupInfo.cc_error=14:bool
    DriveGroupInfo.uuid=29:uint64
    DriveGroupInfo.is_rescue_mode_enabled=36:bool
    DriveGroupInfo.is_readonly_mode_enabled=43:bool
    DriveGroupAbstract.dg_id=1:int32
    DriveGroupAbstract.block_num=2:uint64
    DriveGroupAbstract.free_block_num=3:uint64
    DriveGroupAbstract.used_block_num=4:uint64
    DriveGroupAbstract.mode=5:DriveGroupMode
    DriveGroupAbstract.state=6:DriveGroupState
    DriveGroupAbstract.pd_ids=7:repeated int32
    DriveGroupAbstract.vd_num=8:int32
    DriveGroupAbstract.sync_cur_pos=9:uint64
    DriveGroupAbstract.sync_end_pos=10:uint64
    DriveGroupAbstract.rebuilding_dg_id=11:int32
    DriveGroupAbstract.cc_running=12:bool
    DriveGroupAbstract.cc_error=13:bool
    DriveGroupAbstract.uuid=17:uint64
    DriveGroupCreateRequest.name=1:string
    DriveGroupCreateRequest.pd_ids=2:repeated uint32
    DriveGroupCreateRequest.is_nqn=3:bool
    DriveGroupCreateRequest.mode=4:DriveGroupMode
    DriveGroupCreateRequest.description=5:string
    DriveGroupCreateRequest.init_type=8:DriveGroupInitType
    DriveGroupCreateReply.dg_id=2:int32
    DriveGroupCreateReply.dg_uuid=3:uint64
    DriveGroupEnableRequest.dev_list=1:repeated string
    DriveGroupEnableReply.dev_list=1:repeated string
    DriveGroupDisableRequest.dev_list=1:repeated string
    DriveGroupDisableReply.dev_list=1:repeated string
    DriveGroupEditRequest.dg_id=1:int32
    DriveGroupEditRequest.attr=2:string
    DriveGroupEditRequest.val=3:string
    DriveGroupEditReply=empty
    DriveGroupListRequest.dg_ids=1:repeated int32
    DriveGroupListRequest.all=2:bool
    DriveGroupListReply.drive_groups=2:repeated DriveGroupAbstract
    DriveGroupListIDRequest=empty
    DriveGroupListIDReply.dg_ids=1:repeated uint32
    DriveGroupDescribeRequest.dg_id=1:int32
    DriveGroupDescribeReply.drive_group=2:DriveGroupInfo
    DriveGroupDeleteRequest.dg_ids=1:repeated uint32
    DriveGroupDeleteReply.failed_dgs=1:repeated FailedIDStatus
    VirtualDriveConfig.dg_id=1:int32
    VirtualDriveConfig.vd_id=2:int32
    VirtualDriveConfig.name=3:string
    VirtualDriveConfig.nqn=4:string
    VirtualDriveConfig.vender=5:string
    VirtualDriveConfig.model=6:string
    VirtualDriveConfig.serial=7:string
    VirtualDriveConfig.fw_rev=8:string
    VirtualDriveConfig.block_num=9:uint64
    VirtualDriveConfig.dev_path=10:string
    VirtualDriveConfig.state=11:DriveGroupState
    VirtualDriveConfig.description=12:string
    VirtualDriveConfig.block_offset=13:uint64
    VirtualDriveConfig.cache_dg_vd_id=14:int32
    VirtualDriveConfig.exported=15:bool
    VirtualDriveConfig.uuid=19:uint64
    VirtualDriveInfo.dg_id=1:int32
    VirtualDriveInfo.vd_id=2:int32
    VirtualDriveInfo.name=3:string
    VirtualDriveInfo.nqn=4:string
    VirtualDriveInfo.vender=5:string
    VirtualDriveInfo.model=6:string
    VirtualDriveInfo.serial=7:string
    VirtualDriveInfo.fw_rev=8:string
    VirtualDriveInfo.block_num=9:uint64
    VirtualDriveInfo.dev_path=10:string
    VirtualDriveInfo.state=11:DriveGroupState
    VirtualDriveInfo.description=12:string
    VirtualDriveInfo.exported_targets=13:repeated ExportedTarget
    VirtualDriveInfo.uuid=17:uint64
    VirtualDriveAbstract.dg_id=1:int32
    VirtualDriveAbstract.vd_id=2:int32
    VirtualDriveAbstract.name=3:string
    VirtualDriveAbstract.block_num=4:uint64
    VirtualDriveAbstract.dev_path=5:string
    VirtualDriveAbstract.state=6:DriveGroupState
    VirtualDriveAbstract.exported=7:bool
    VirtualDriveAbstract.uuid=10:uint64
    VirtualDriveCreateRequest.name=1:string
    VirtualDriveCreateRequest.dg_id=2:int32
    VirtualDriveCreateRequest.size=3:uint64
    VirtualDriveCreateRequest.all_size=4:bool
    VirtualDriveCreateRequest.description=5:string
    VirtualDriveCreateRequest.force_clean=6:bool
    VirtualDriveCreateReply.vd_id=2:int32
    VirtualDriveCreateReply.vd_uuid=3:uint64
    VirtualDriveEditRequest.dg_id=1:int32
    VirtualDriveEditRequest.vd_id=2:int32
    VirtualDriveEditRequest.attr=3:string
    VirtualDriveEditRequest.value=4:string
    VirtualDriveEditRequest.force=5:bool
    VirtualDriveEditReply=empty
    VirtualDriveListRequest.dg_ids=1:repeated int32
    VirtualDriveListRequest.vd_ids=2:repeated int32
    VirtualDriveListRequest.all=3:bool
    VirtualDriveListReply.virtual_drives=2:repeated VirtualDriveAbstract
    VirtualDriveListReply.failed_vd_ids=3:repeated int32
    VirtualDriveListIDRequest.dg_id=1:uint32
    VirtualDriveListIDReply.vd_ids=1:repeated uint32
    VirtualDriveDescribeRequest.vd_id=1:int32
    VirtualDriveDescribeRequest.dg_id=2:int32
    VirtualDriveDescribeReply.virtual_drive=2:VirtualDriveInfo
    VirtualDriveDeleteRequest.dg_id=1:uint32
    VirtualDriveDeleteRequest.vd_ids=2:repeated uint32
    VirtualDriveDeleteRequest.force=3:bool
    VirtualDriveDeleteReply.failed_vds=1:repeated FailedIDStatus
    ExportedTarget.port_id=1:int32
    ExportedTarget.iface_ip=2:ExportedTarget.IfaceIP
    ExportedTarget.trans_type=3:string
    ExportedTarget.addr_fam=4:string
    ExportedTarget.srvc_id=5:string
    ExportedTarget.subsystems=6:map<string,ExportedTarget.Subsystem>
    NVMeoFTargetCreateRequest.target=1:ExportedTarget
    NVMeoFTargetCreateReply.port_id=1:int32
    NVMeoFTargetDeleteRequest.port_ids=1:repeated int32
    NVMeoFTargetDeleteRequest.force=2:bool
    NVMeoFTargetDeleteReply.failed_port_ids=1:repeated FailedIDStatus
    NVMeoFTargetListRequest=empty
    NVMeoFTargetListReply.targets=1:repeated ExportedTarget
    NVMeoFTargetDescribeRequest.port_id=1:int32
    NVMeoFTargetDescribeReply.targets=1:repeated ExportedTarget
    NVMeoFTargetExportRequest.dg_id=1:int32
    NVMeoFTargetExportRequest.vd_id=2:int32
    NVMeoFTargetExportRequest.port_ids=3:repeated int32
    NVMeoFTargetExportRequest.all=4:bool
    NVMeoFTargetExportReply.port_ids=1:repeated PortIdStatus
    NVMeoFTargetUnexportRequest.dg_id=1:int32
    NVMeoFTargetUnexportRequest.vd_id=2:int32
    NVMeoFTargetUnexportRequest.port_ids=3:repeated int32
    NVMeoFTargetUnexportRequest.all=4:bool
    NVMeoFTargetUnexportReply.port_ids=1:repeated PortIdStatus
    NVMeoFTarget.target_id=1:int32
    NVMeoFTarget.trans_type=2:string
    NVMeoFTarget.trans_addr=3:string
    NVMeoFTarget.addr_fam=4:string
    NVMeoFTarget.srvc_id=5:string
    NVMeoFTarget.uuid=6:uint64
    RemoteTargetConnectRequest.trans_type=1:string
    RemoteTargetConnectRequest.trans_addr=2:string
    RemoteTargetConnectRequest.addr_fam=3:string
    RemoteTargetConnectRequest.srvc_id=4:string
    RemoteTargetConnectReply.target_id=2:int32
    RemoteTargetDisconnectRequest.target_ids=1:repeated uint32
    RemoteTargetDisconnectReply.failed_target_ids=2:repeated FailedIDStatus
    RemoteTargetListRequest=empty
    RemoteTargetListReply.targets=2:repeated NVMeoFTarget
    LedReg.addr=1:uint32
    LedReg.mask=2:uint32
    LedPairState.pwr=1:LedState
    LedPairState.attn=2:LedState
    LedPatternStep.type=1:LedType
    LedPatternStep.stat=2:LedState
    LedPatternStep.ms=3:uint32
    LedPatternSteps.pattern_steps=1:repeated LedPatternStep
    LedConfig.auto_import=1:bool
    LedConfig.vendor=2:string
    LedConfig.product=3:string
    LedConfig.enabled_cmd=4:string
    LedConfig.init_all_led=5:bool
    LedConfig.led_bdf=6:repeated uint32
    LedConfig.pwr_reg=7:LedReg
    LedConfig.attn_reg=8:LedReg
    LedConfig.pwr_state=9:map<int32,uint32>
    LedConfig.attn_state=10:map<int32,uint32>
    LedConfig.slot_id_offset=11:uint32
    LedConfig.use_conf_addr=12:bool
    LedConfig.pattern=13:map<int32,LedPairState>
    LedConfig.use_conf_pattern=14:bool
    LedConfig.led_domain=15:repeated uint32
    LedConfig.special_pattern=16:map<int32,LedPatternSteps>
    LedConfig.reset_pattern_before_set=19:string
    SedDeleteRequest.flags=1:uint32
    SedDeleteRequest.guid=2:string
    SedDeleteRequest.range=3:uint32
    SedDescribeReply.guids=1:repeated string
    SedKey.range_key=1:map<uint32,string>
    SedConfig.key_map=1:map<string,SedKey>
    ConfigEditRequest.type=1:ConfigType
    ConfigEditRequest.led_conf=2:oneof value LedConfig
    ConfigEditRequest.sed_conf=3:oneof value SedConfig
    ConfigEditReply=empty
    ConfigDescribeRequest.type=1:ConfigType
    ConfigDescribeReply.led_conf=1:oneof value LedConfig
    ConfigDescribeReply.sed_reply=2:oneof value SedDescribeReply
    ConfigDeleteRequest.type=1:ConfigType
    ConfigDeleteRequest.sed_req=2:oneof value SedDeleteRequest
    ConfigDeleteReply=empty
    HotsparePDs.pd_guids=1:repeated string
    ZolvaConfig.pd_map=1:map<string,PhysicalDriveConfig>
    ZolvaConfig.pd_id_map=2:map<int32,string>
    ZolvaConfig.dg_map=3:map<int32,DriveGroupConfig>
    ZolvaConfig.target_map=4:map<int32,NVMeoFTarget>
    ZolvaConfig.hotspares=5:map<int32,HotsparePDs>
    ZolvaConfig.led_conf=6:LedConfig
    ZolvaConfig.config_ver=8:uint32
    ZolvaConfig.sed_conf=9:SedConfig
    ZolvaConfig.config_epoch=10:uint64
    ZolvaConfig.pd_map_v3=11:map<int32,PhysicalDriveConfig>
    ZolvaConfig.exported_map=12:map<int32,ExportedTarget>
    ZolvaConfig.cc_conf=13:CCConfig
    ZolvaConfig.uuid_low=14:uint64
    ZolvaConfig.uuid_high=15:uint64
    ZolvaConfig.zolva_ver=16:uint64
    EventListRequest.starttime=1:uint64
    EventListRequest.endtime=2:uint64
    EventListRequest.severity=3:EventSeverity
    EventInfo.id=1:uint64
    EventInfo.epoch=2:uint64
    EventInfo.severity=3:EventSeverity
    EventInfo.message_version=4:uint64
    EventInfo.event_type=5:uint64
    EventInfo.event_keys=6:map<string,string>
    EventListReply.event_list=1:repeated EventInfo
    EventDeleteRequest.epoch=1:int64
    EventDeleteRequest.entries=2:int32
    EventJsonEntity.code=1:uint64
    EventJsonEntity.severity=2:string
    EventJsonEntity.messages=3:map<string,string>
    EventJsonRequest=empty
    EventJsonReply.eventjson_map=1:map<string,EventJsonEntity>
    CCSetScheduleModeRequest.mode=1:CCScheduleMode
    CCSetScheduleModeRequest.base_epoch=2:uint64
    CCSetPolicyRequest.policy=1:CCPolicy
    CCSetExcludedDGsRequest.dg_ids=1:repeated uint32
    CCDescribeReply.schedule_mode=1:CCScheduleMode
    CCDescribeReply.schedule_base_epoch=2:int64
    CCDescribeReply.excluded_dgs=3:repeated uint32
    CCDescribeReply.cc_policy=4:CCPolicy
    CCDescribeReply.next_schedule_epoch=5:int64
    CCDescribeReply.cur_task=6:CCTask
    CCSubTask.dg_id=1:uint32
    CCSubTask.cur_pos=2:uint64
    CCSubTask.end_pos=3:uint64
    CCSubTask.started_epoch=4:int64
    CCSubTask.end_epoch=5:int64
    CCSubTask.aborted=6:bool
    CCSubTask.nr_cc_errors=7:uint32
    CCSubTask.dg_uuid=10:uint64
    CCTask.running=1:bool
    CCTask.started_epoch=2:int64
    CCTask.end_epoch=3:int64
    CCTask.policy=4:CCPolicy
    CCTask.cur_idx=5:uint32
    CCTask.sub_tasks=6:repeated CCSubTask
    CCConfig.schedule_mode=1:CCScheduleMode
    CCConfig.base_epoch=2:uint64
    CCConfig.policy=3:CCPolicy
    CCConfig.excluded_dgs=4:repeated uint32
    CCConfig.cur_task=5:CCTask
    CCConfig.dg_cc_error=6:map<uint32,bool>
    CCStartManualTaskRequest.dg_ids=1:repeated uint32
    CCStartManualTaskRequest.policy=2:CCPolicy
    MDPhysicalDrive.id=1:int32
    MDPhysicalDrive.guid=2:string
    MDPhysicalDrive.dg_id=3:int32
    MDPhysicalDrive.model=4:string
    MDPhysicalDrive.slot_id=5:string
    MDPhysicalDrive.capacity=6:uint64
    MDPhysicalDrive.part_table=7:bytes
    MDPhysicalDrive.md_part_map=8:map<string,uint32>
    MDVirtualDrive.id=1:int32
    MDVirtualDrive.md_uuid=2:string
    MDVirtualDrive.dg_id=3:int32
    MDVirtualDrive.capacity=4:uint64
    MDDriveGroup.id=1:int32
    MDDriveGroup.mode=2:string
    MDDriveGroup.pds=3:map<int32,string>
    MDDriveGroup.vds=4:map<int32,MDVirtualDrive>
    MDDriveGroup.capacity=5:uint64
    MDConfig.pd_map=1:map<uint32,MDPhysicalDrive>
    MDConfig.dg_map=2:map<uint32,MDDriveGroup>
    NqnNamespace.wwids=1:repeated string
    ExportedTarget.IfaceIP.interface=1:string
    ExportedTarget.IfaceIP.ip=2:string
    ExportedTarget.Subsystem.target_name=1:string
    ExportedTarget.Subsystem.dg_id=2:int32
    ExportedTarget.Subsystem.vd_id=3:int32
    ExportedTarget.Subsystem.enable=4:bool
    ExportedTarget.Subsystem.dev_path=5:string
)";

// Each line holds one enumeration as Name:VALUE=number, in the order of the schema, and is
// compared as text, so moving a value inside its enumeration shows up just like a changed number.
// The numbers need not rise: DriveGroupFlag lists 65536 before 32768. Each enumeration starts with
// a zero value, as proto3 demands, because zero is what an unset field reads as. Gaps are part of
// the contract too, as in RebuildSpeed with 0, 1, 4 and 16; stored numbers would change meaning if
// these were renumbered.
const char kEnumTable[] = R"(
    PhysicalDriveState:PDS_UNKNOWN=0,PDS_ONLINE=1,PDS_HOTSPARE=2,PDS_FAILED=3,PDS_OFFLINE=4,PDS_REBUILD=5,PDS_MISSING=6,PDS_UNCONFIGURED_GOOD=7,PDS_UNCONFIGURED_BAD=8
    PhysicalDriveFlag:PDF_ZERO=0,PDF_USED=1,PDF_ERROR=2,PDF_DISABLED=4,PDF_DEGRADED=8,PDF_VWC_OFF=16,PDF_HOTSPARE=32,PDF_LOCATING=64,PDF_DIRTY=128,PDF_DBLFWD=256,PDF_NO_METADATA=1073741824
    PhysicalDriveType:PDT_UNKNOWN=0,PDT_NVME_PCI=1,PDT_NVME_FABRIC=2,PDT_SCSI=3,PDT_FAKE=4,PDT_GENERIC_BLK=5,PDT_NVME_FABRIC_NS=6
    PhysicalDriveMarker:PDM_UNKNOWN=0,PDM_OFFLINE=1,PDM_ONLINE=2,PDM_BAD=3,PDM_GOOD=4
    DriveGroupMode:DGM_UNKNOWN=0,DGM_RAID0=1,DGM_RAID1=2,DGM_RAID10=3,DGM_RAID5=4,DGM_RAID6=5
    DriveGroupState:DGS_UNKNOWN=0,DGS_OFFLINE=1,DGS_OPTIMAL=2,DGS_DEGRADED=3,DGS_PARTIALLY_DEGRADED=4,DGS_RECOVERY=5,DGS_FAILED=6,DGS_INIT=7,DGS_RESYNC=8,DGS_RESCUE=9
    DriveGroupFlag:DGF_ZERO=0,DGF_INCONSISTENT=1,DGF_INIT=2,DGF_RESYNC=4,DGF_DIRTY=8,DGF_RESCUE=16,DGF_ZERO_INIT=32,DGF_SKIP_HEAD_STRIPE=65536,DGF_READONLY=32768
    RebuildSpeed:RBS_PLACE_HOLDER=0,RBS_LOW=1,RBS_NORMAL=4,RBS_HIGH=16
    DriveGroupInitType:DGIT_DEFAULT=0,DGIT_BACKGROUND=1,DGIT_FOREGROUND=2,DGIT_FORCE_CLEAN=3
    VirtualDriveFlag:VDF_ZERO=0,VDF_DISABLED=1
    LedType:LT_PWR=0,LT_ATTN=1,LT_UNKNOWN=2
    LedState:LS_OFF=0,LS_ON=1,LS_BLINK=2
    LedPattern:LP_NORMAL=0,LP_FAILURE=1,LP_REBUILD=2,LP_LOCATE=3,LP_HOTSPARE=4,LP_NONE=5
    ConfigType:CT_LED=0,CT_SED=1,CT_ZOLVA=2
    EventSeverity:EVS_ALL=0,EVS_INFO=10,EVS_WARN=20,EVS_ERROR=30,EVS_CRITICAL=40,EVS_FATAL=50
    CCScheduleMode:CCS_OFF=0,CCS_CONTINUOUSLY=1,CCS_HOURLY=2,CCS_DAILY=3,CCS_WEEKLY=4,CCS_MONTHLY=5
    CCPolicy:CCP_NONE=0,CCP_STOP_ON_ERROR=1,CCP_AUTO_FIX=2
    CCEvent:CCE_NONE=0,CCE_FOUND_INCONSISTENT=1,CCE_FORCE_RESYNCED=2,CCE_REPAIRED=3
    EnableStatus:ES_DISABLED=0,ES_ENABLED=1,ES_UNKNOWN=2
    DriveGroupJournalMode:DGJ_ALWAYS_OFF=0,DGJ_DEGRADE_ONLY=1,DGJ_ALWAYS_ON=2,DGJ_UNKNOWN=3
    StripeCacheState:SCS_NOCACHE=0,SCS_NA=1,SCS_SUSPEND=2,SCS_RESUME=3,SCS_CLEAN=4,SCS_OFFLINE=5,SCS_PURGE=6,SCS_ACTIVE=7,SCS_RESCUE=8,SCS_FAILED=9
)";

// The calls of ZolvaAPI in declaration order: Name(Request)=Reply.
const char kMethodTable[] = R"(
    Version(VersionRequest)=VersionReply
    Ping(PingRequest)=PingReply
    ServiceStatus(ServiceStatusRequest)=ServiceStatusReply
    NVMeDriveList(NVMeDriveListRequest)=NVMeDriveListReply
    NVMeDriveListPath(NVMeDriveListPathRequest)=NVMeDriveListPathReply
    SCSIDriveList(SCSIDriveListRequest)=SCSIDriveListReply
    PhysicalDriveCreate(PhysicalDriveCreateRequest)=PhysicalDriveCreateReply
    PhysicalDriveList(PhysicalDriveListRequest)=PhysicalDriveListReply
    PhysicalDriveListID(PhysicalDriveListIDRequest)=PhysicalDriveListIDReply
    PhysicalDriveDescribe(PhysicalDriveDescribeRequest)=PhysicalDriveDescribeReply
    PhysicalDriveDelete(PhysicalDriveDeleteRequest)=PhysicalDriveDeleteReply
    PhysicalDriveReplace(PhysicalDriveReplaceRequest)=PhysicalDriveReplaceReply
    PhysicalDriveEdit(PhysicalDriveEditRequest)=PhysicalDriveEditReply
    DriveGroupCreate(DriveGroupCreateRequest)=DriveGroupCreateReply
    DriveGroupEdit(DriveGroupEditRequest)=DriveGroupEditReply
    DriveGroupList(DriveGroupListRequest)=DriveGroupListReply
    DriveGroupListID(DriveGroupListIDRequest)=DriveGroupListIDReply
    DriveGroupDescribe(DriveGroupDescribeRequest)=DriveGroupDescribeReply
    DriveGroupDelete(DriveGroupDeleteRequest)=DriveGroupDeleteReply
    VirtualDriveCreate(VirtualDriveCreateRequest)=VirtualDriveCreateReply
    VirtualDriveEdit(VirtualDriveEditRequest)=VirtualDriveEditReply
    VirtualDriveList(VirtualDriveListRequest)=VirtualDriveListReply
    VirtualDriveListID(VirtualDriveListIDRequest)=VirtualDriveListIDReply
    VirtualDriveDescribe(VirtualDriveDescribeRequest)=VirtualDriveDescribeReply
    VirtualDriveDelete(VirtualDriveDeleteRequest)=VirtualDriveDeleteReply
    NVMeoFTargetCreate(NVMeoFTargetCreateRequest)=NVMeoFTargetCreateReply
    NVMeoFTargetDelete(NVMeoFTargetDeleteRequest)=NVMeoFTargetDeleteReply
    RemoteTargetConnect(RemoteTargetConnectRequest)=RemoteTargetConnectReply
    RemoteTargetDisconnect(RemoteTargetDisconnectRequest)=RemoteTargetDisconnectReply
    RemoteTargetList(RemoteTargetListRequest)=RemoteTargetListReply
    NVMeoFTargetExport(NVMeoFTargetExportRequest)=NVMeoFTargetExportReply
    NVMeoFTargetUnexport(NVMeoFTargetUnexportRequest)=NVMeoFTargetUnexportReply
    NVMeoFTargetList(NVMeoFTargetListRequest)=NVMeoFTargetListReply
    NVMeoFTargetDescribe(NVMeoFTargetDescribeRequest)=NVMeoFTargetDescribeReply
    ConfigEdit(ConfigEditRequest)=ConfigEditReply
    ConfigDescribe(ConfigDescribeRequest)=ConfigDescribeReply
    ConfigDelete(ConfigDeleteRequest)=ConfigDeleteReply
    EventList(EventListRequest)=EventListReply
    EventDelete(EventDeleteRequest)=Void
    EventJson(EventJsonRequest)=EventJsonReply
    CCSetScheduleMode(CCSetScheduleModeRequest)=Void
    CCSetPolicy(CCSetPolicyRequest)=Void
    CCSetExcludedDGs(CCSetExcludedDGsRequest)=Void
    CCDescribe(Void)=CCDescribeReply
    CCStartManualTask(CCStartManualTaskRequest)=Void
    CCStopCurrentTask(Void)=Void
)";

// Messages in declaration order.
const char kMessageOrder[] = R"(
    Void
    VersionRequest
    VersionReply
    ServiceStatusRequest
    ServiceStatusReply
    NVMeDrive
    NVMeDriveListRequest
    NVMeDriveListReply
    NVMeDriveListPathRequest
    NVMeDriveListPathReply
    FailedIDStatus
    PortIdStatus
    PingRequest
    PingReply
    SCSIDrive
    SCSIDriveListRequest
    SCSIDriveListReply
    PhysicalDriveConfig
    PhysicalDriveAbstract
    NVMeSMARTLog
    PhysicalDriveInfo
    PhysicalDriveCreateRequest
    PhysicalDriveCreateResult
    PhysicalDriveCreateReply
    PhysicalDriveListRequest
    PhysicalDriveListReply
    PhysicalDriveListIDRequest
    PhysicalDriveListIDReply
    PhysicalDriveDescribeRequest
    PhysicalDriveDescribeReply
    PhysicalDriveDeleteRequest
    PhysicalDriveDeleteReply
    PhysicalDriveReplaceRequest
    PhysicalDriveReplaceReply
    PhysicalDriveEditRequest
    PhysicalDriveEditReply
    DriveGroupConfig
    DriveGroupInfo
    DriveGroupAbstract
    DriveGroupCreateRequest
    DriveGroupCreateReply
    DriveGroupEnableRequest
    DriveGroupEnableReply
    DriveGroupDisableRequest
    DriveGroupDisableReply
    DriveGroupEditRequest
    DriveGroupEditReply
    DriveGroupListRequest
    DriveGroupListReply
    DriveGroupListIDRequest
    DriveGroupListIDReply
    DriveGroupDescribeRequest
    DriveGroupDescribeReply
    DriveGroupDeleteRequest
    DriveGroupDeleteReply
    VirtualDriveConfig
    VirtualDriveInfo
    VirtualDriveAbstract
    VirtualDriveCreateRequest
    VirtualDriveCreateReply
    VirtualDriveEditRequest
    VirtualDriveEditReply
    VirtualDriveListRequest
    VirtualDriveListReply
    VirtualDriveListIDRequest
    VirtualDriveListIDReply
    VirtualDriveDescribeRequest
    VirtualDriveDescribeReply
    VirtualDriveDeleteRequest
    VirtualDriveDeleteReply
    ExportedTarget
    NVMeoFTargetCreateRequest
    NVMeoFTargetCreateReply
    NVMeoFTargetDeleteRequest
    NVMeoFTargetDeleteReply
    NVMeoFTargetListRequest
    NVMeoFTargetListReply
    NVMeoFTargetDescribeRequest
    NVMeoFTargetDescribeReply
    NVMeoFTargetExportRequest
    NVMeoFTargetExportReply
    NVMeoFTargetUnexportRequest
    NVMeoFTargetUnexportReply
    NVMeoFTarget
    RemoteTargetConnectRequest
    RemoteTargetConnectReply
    RemoteTargetDisconnectRequest
    RemoteTargetDisconnectReply
    RemoteTargetListRequest
    RemoteTargetListReply
    LedReg
    LedPairState
    LedPatternStep
    LedPatternSteps
    LedConfig
    SedDeleteRequest
    SedDescribeReply
    SedKey
    SedConfig
    ConfigEditRequest
    ConfigEditReply
    ConfigDescribeRequest
    ConfigDescribeReply
    ConfigDeleteRequest
    ConfigDeleteReply
    HotsparePDs
    ZolvaConfig
    EventListRequest
    EventInfo
    EventListReply
    EventDeleteRequest
    EventJsonEntity
    EventJsonRequest
    EventJsonReply
    CCSetScheduleModeRequest
    CCSetPolicyRequest
    CCSetExcludedDGsRequest
    CCDescribeReply
    CCSubTask
    CCTask
    CCConfig
    CCStartManualTaskRequest
    MDPhysicalDrive
    MDVirtualDrive
    MDDriveGroup
    MDConfig
    NqnNamespace
)";

// Gives the tests their common starting point, the descriptor of the whole schema file. The
// generated pool owns the object and keeps it for the life of the process, so callers neither free
// it nor worry about keeping the pointer. Repeated calls return the same pointer, which lets the
// tests compare descriptors by address.
const FileDescriptor* File() {
  // A message of the schema leads to the file that declares it, so another top-level message would
  // serve equally well. Going through a generated class also makes sure the generated code is
  // linked in and registered before the tests look at the pool.
  return zvapi::Void::descriptor()->file();
}

// Pins the settings that apply to the schema as a whole. They are read from the descriptor
// compiled into the program, so the test sees what protoc was really given, not what a copy of the
// .proto says.
TEST(ZolvaApiSchema, FileSettings) {
  const FileDescriptor* file = File();
  // This is the path as protoc saw it relative to its import root, not just a label. Running
  // protoc from another root would turn it into something like "common/zolvaapi.proto", and the
  // lookup by file name at the end of this test would then find nothing.
  EXPECT_EQ(file->name(), "zolvaapi.proto");
  // The package is part of each full message name and of the gRPC request path, for example
  // /zvapi.ZolvaAPI/Ping. Renaming it would leave the message bytes as they are, yet existing
  // clients would get no answer to their calls.
  EXPECT_EQ(file->package(), "zvapi");
  // The syntax level decides how fields behave when unset: in proto3 a plain scalar equal to its
  // default is not written to the wire. It also makes enumerations open, so a number without a
  // name survives parsing.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // With no imports, a client can generate its code from this one file. This is also why the
  // schema has its own Void message instead of importing the empty message that protobuf ships.
  EXPECT_EQ(file->dependency_count(), 0);

  // Exactly one file option: go_package (field 11); no optimize_for.
  FileDescriptorProto proto;
  // The copy turns the descriptor back into an ordinary message, so the options can be examined by
  // reflection, including which of them were written out in the .proto and not merely what value
  // they yield.
  file->CopyTo(&proto);
  // This is the import path for the generated Go code. It has no effect on the wire format or on
  // the C++ classes, but a change moves the package that Go callers import.
  EXPECT_EQ(proto.options().go_package(), "zolvactl/internal/zvapi");
  // Receives the descriptors of the options that are set. They belong to the pool, so the vector
  // holds plain pointers and frees nothing.
  std::vector<const google::protobuf::FieldDescriptor*> set;
  // ListFields reports fields that are present, ordered by number, and presence counts even when
  // the value equals the default. Writing optimize_for = SPEED in the .proto would thus add field
  // 9 in front of field 11 and make the size 2, although the getter checked further down would
  // still return SPEED.
  proto.options().GetReflection()->ListFields(proto.options(), &set);
  // This has to stop the test on failure, since the next line reads set[0], which does not exist
  // when no option is set.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]->number(), 11);
  // ListFields skips what the linked protobuf library does not recognise. An option from an
  // extension that is not linked in would be kept as an unknown field, so it needs this separate
  // count to be noticed.
  EXPECT_EQ(proto.options().GetReflection()->GetUnknownFields(proto.options()).field_count(), 0);
  // The option is unset, so this reads the default. SPEED generates classes with full descriptors
  // and reflection, on which this whole test file depends; LITE_RUNTIME would produce classes
  // without descriptor().
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);

  // The descriptor is in the generated pool under its file name.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("zolvaapi.proto"),
            file);
}

// Compares the field table with the compiled schema as sets of text lines, once in each direction.
// A message without fields has its own "=empty" line, so giving Void a first field is noticed as
// well: its line disappears and a field line takes its place.
TEST(ZolvaApiSchema, EveryFieldHasItsNumberAndType) {
  // Lines has to strip the indentation and the blank first line of the raw string, because the
  // results are compared with bare names elsewhere in these tests. New table rows can therefore be
  // indented like their neighbours.
  const auto expected = Lines(kFieldTable);
  const auto actual = zvapi_test::FieldTable(File());
  // A changed field appears in both checks. If PingReply.seed became a uint64, this one would
  // print "PingReply.seed=1:uint32" and the next "PingReply.seed=1:uint64". Comparing with an
  // empty vector makes gtest print just the differing lines instead of the whole table.
  EXPECT_EQ(Missing(expected, actual), std::vector<std::string>{}) << "fields absent or changed";
  // The reverse direction catches additions. A new field is compatible on the wire, but it still
  // fails here until a row is added, so the table stays a full record of the numbers in use.
  EXPECT_EQ(Missing(actual, expected), std::vector<std::string>{}) << "fields not in the table";
}

// Pins the position of each top-level message, which the field test leaves open. Reordering does
// not alter encoded messages, but it does alter the file descriptor that reflection hands out and
// the index by which a message is found in it.
TEST(ZolvaApiSchema, MessagesInDeclarationOrder) {
  const auto expected = Lines(kMessageOrder);
  std::vector<std::string> actual;
  // The count covers top-level messages only. Nested messages such as ExportedTarget.IfaceIP and
  // the entry types of map fields hang below their parents and are counted by the next test.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    // name() leaves out the package, so the result is "Void" and not "zvapi.Void", which matches
    // the way the table is written.
    actual.push_back(File()->message_type(i)->name());
  }
  // Both sides are vectors, so equality means the same names in the same positions. One message
  // inserted in the middle shifts the names after it and shows as many differences with a single
  // cause; look at the first one.
  EXPECT_EQ(actual, expected);
  // The comparison above still passes when the schema and the table are changed together. The
  // fixed number makes such a change deliberate, and the total in the next test has to move with
  // it.
  EXPECT_EQ(actual.size(), 127u);
}

// Walks the message tree to count the classes protoc generates, then checks how nested and map
// entry types are named. Adding a map field raises both totals by one, whereas adding a plain
// top-level message raises just the class total.
TEST(ZolvaApiSchema, ClassCountIncludesNestedAndMapEntries) {
  // 127 top-level messages, ExportedTarget.IfaceIP and .Subsystem, and one
  // entry class per map field (27).
  int classes = 0;
  // Counted apart from the other classes because nobody declares these by hand: protoc adds one
  // nested message for each map field, so the number follows the map<...> rows of the field table.
  int map_entries = 0;
  // The function calls itself for nested types. A lambda held in auto could not name itself inside
  // its own body, so it is stored in a std::function and captured by reference; the variable has
  // to exist for as long as the walk runs.
  std::function<void(const google::protobuf::Descriptor*)> count =
      [&](const google::protobuf::Descriptor* m) {
        // The message counts itself before its children are visited. ExportedTarget, for example,
        // adds four classes: itself, IfaceIP, Subsystem and the entry type of its subsystems map,
        // and the last of these also adds one to map_entries.
        ++classes;
        // protoc sets the map_entry option on the messages it creates for map fields. Testing the
        // option is more reliable than testing for a name that ends in "Entry", which a
        // hand-written message could have too.
        if (m->options().map_entry()) ++map_entries;
        // Map entries are nested types of the message that holds the map, so this loop reaches
        // them without looking at the fields.
        for (int i = 0; i < m->nested_type_count(); ++i) count(m->nested_type(i));
      };
  for (int i = 0; i < File()->message_type_count(); ++i) count(File()->message_type(i));
  EXPECT_EQ(map_entries, 27);
  // The sum is 127 + 2 + 27 = 156. If this fails while the map count holds, a top-level or
  // hand-written nested message was added or removed.
  EXPECT_EQ(classes, 156);
  // C++ flattens the nesting with an underscore, while the descriptor keeps the dot. Code that
  // looks a type up by name needs the dotted form with the package in front.
  EXPECT_EQ(zvapi::ExportedTarget_IfaceIP::descriptor()->full_name(),
            "zvapi.ExportedTarget.IfaceIP");
  EXPECT_EQ(zvapi::ExportedTarget_Subsystem::descriptor()->full_name(),
            "zvapi.ExportedTarget.Subsystem");
  // Checked while compiling, so a missing class or a different base breaks the build instead of
  // failing a test. Deriving from Message, not just MessageLite, is what gives the entry type a
  // descriptor and reflection. The class is named here to prove that it exists; callers use the
  // map accessors of the parent message.
  static_assert(
      std::is_base_of_v<google::protobuf::Message, zvapi::PhysicalDriveInfo_AttrsEntry_DoNotUse>);
  // The same check for a field name with an underscore: pd_map becomes PdMapEntry, with each part
  // capitalised and the underscore dropped.
  static_assert(
      std::is_base_of_v<google::protobuf::Message, zvapi::ZolvaConfig_PdMapEntry_DoNotUse>);
  // On the wire a map is a repeated message holding a key as field 1 and a value as field 2, so
  // the map field has a message type like other message fields. That type is the generated entry,
  // nested in the message that declares the map.
  EXPECT_EQ(
      zvapi::PhysicalDriveInfo::descriptor()->FindFieldByName("attrs")->message_type()->full_name(),
      "zvapi.PhysicalDriveInfo.AttrsEntry");
  // Confirms that the descriptor uses the same converted name as the C++ class above, so a lookup
  // by full name and the generated code agree on the entry type.
  EXPECT_EQ(
      zvapi::ZolvaConfig::descriptor()->FindFieldByName("pd_map")->message_type()->full_name(),
      "zvapi.ZolvaConfig.PdMapEntry");
}

// Checks enumerations in three steps: the contents of each line in both directions, the number of
// enumerations, and their order. It then tries the generated helper functions on values where a
// wrong assumption is easy to make.
TEST(ZolvaApiSchema, EnumerationsInOrderWithTheirNumbers) {
  const auto expected = Lines(kEnumTable);
  const auto actual = zvapi_test::EnumTable(File());
  // The whole line of an enumeration is the unit of comparison, so one renumbered value reports
  // the full line here as absent and the new line in the next check as not in the table. Compare
  // the two to find the value.
  EXPECT_EQ(Missing(expected, actual), std::vector<std::string>{})
      << "enumerations absent or changed";
  EXPECT_EQ(Missing(actual, expected), std::vector<std::string>{})
      << "enumerations not in the table";
  // This does not stop the test when it fails, so the order check below still runs and can show
  // where the lists part.
  EXPECT_EQ(actual.size(), 21u);
  // The bound on both sizes is needed because the checks before it let the test go on with lists
  // of different length. Without it the loop would read past the end of the shorter one.
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    // Cuts each line at the colon, so "LedType:LT_PWR=0,LT_ATTN=1,LT_UNKNOWN=2" is compared as
    // "LedType". A changed value, already reported above, is thus not reported again as an order
    // problem.
    EXPECT_EQ(actual[i].substr(0, actual[i].find(':')),
              expected[i].substr(0, expected[i].find(':')))
        << "declaration order at " << i;
  }
  // Generated helpers that callers use.
  EXPECT_EQ(zvapi::DriveGroupState_Name(zvapi::DGS_PARTIALLY_DEGRADED), "DGS_PARTIALLY_DEGRADED");
  // Starts at zero, which is RBS_PLACE_HOLDER, so the 16 expected below can only have come from
  // the parse.
  zvapi::RebuildSpeed speed{};
  // Parse takes the name of a value, not its number, and returns false for a name it does not
  // know. The test stops in that case, since the value checked next would not have been set.
  ASSERT_TRUE(zvapi::RebuildSpeed_Parse("RBS_HIGH", &speed));
  EXPECT_EQ(speed, 16);
  // 2 lies in the gap between RBS_LOW = 1 and RBS_NORMAL = 4. Because proto3 enumerations are
  // open, a received message can still carry such a number, so code that needs a named speed has
  // to ask IsValid itself.
  EXPECT_FALSE(zvapi::RebuildSpeed_IsValid(2));
  // MAX is the largest number, not the value declared last. DGF_READONLY = 32768 comes after
  // DGF_SKIP_HEAD_STRIPE = 65536 in the schema, yet the latter is the maximum.
  EXPECT_EQ(zvapi::DriveGroupFlag_MAX, zvapi::DGF_SKIP_HEAD_STRIPE);
  // Ties the decimal 1073741824 in the table to the bit it stands for. Bit 30 is the highest one
  // that stays positive in the signed 32-bit number protobuf uses for enumerations.
  EXPECT_EQ(zvapi::PDF_NO_METADATA, 1 << 30);
}

// Checks the calls as one ordered list of signatures. gRPC clients address a call by its name, so
// a renamed call or a different message type breaks them, while a mere change of order shows only
// in the descriptor.
TEST(ZolvaApiSchema, ServiceCallsInOrder) {
  // Has to stop the test on failure, because service(0) below is valid only if a service exists.
  ASSERT_EQ(File()->service_count(), 1);
  const auto* service = File()->service(0);
  EXPECT_EQ(service->full_name(), "zvapi.ZolvaAPI");
  std::vector<std::string> actual;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // Streaming is checked separately because the signature text built below does not contain it:
    // a call changed to return a stream would still read Name(Request)=Reply. The name is added to
    // the message since the loop otherwise gives no hint which call failed.
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
    // Builds the table's form from short names, for example "Ping(PingRequest)=PingReply". The
    // same text covers the shared empty message, as in "CCStopCurrentTask(Void)=Void".
    actual.push_back(m->name() + "(" + m->input_type()->name() + ")=" + m->output_type()->name());
  }
  EXPECT_EQ(actual, Lines(kMethodTable));
  // As with the messages, the fixed total catches calls added to or removed from the schema and
  // the table in one go.
  EXPECT_EQ(actual.size(), 46u);
  // A lookup within the file takes the name without its package, unlike full_name() above. Equal
  // pointers show that it leads to the same descriptor object, not merely to an equal one.
  EXPECT_EQ(File()->FindServiceByName("ZolvaAPI"), service);
}

// Shows what a client gets for a call that a server class does not override. The generated base is
// a complete class with a default body for each call, so a forgotten override compiles and is
// noticed only through this status.
TEST(ZolvaApiSchema, GeneratedServiceBaseAnswersUnimplemented) {
  // Used directly as an object, with no server or channel, so the calls below are plain function
  // calls and the test needs no network.
  zvapi::ZolvaAPI::Service base;
  zvapi::PingRequest request;
  zvapi::PingReply reply;
  // The null context is acceptable here because the default body ignores its arguments and returns
  // the status at once. An overriding method that reads the context would need a real one.
  EXPECT_EQ(base.Ping(nullptr, &request, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // One message type serves as both request and reply for this call, but the method still takes
  // two separate objects.
  zvapi::Void in, out;
  // Repeats the check on the last call in the table, one that uses Void on both sides.
  EXPECT_EQ(base.CCStopCurrentTask(nullptr, &in, &out).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
