"""The managed-resources snapshot (ZolvaAPIV2/ManagedResources) of a running service: the
drives, groups and virtual drives of its tables, as the ZolvaAPI listings show them."""

import grpc
import pytest

from e2e_common import (api_call, compile_schema, make_machine, start_server, stop_server,
                        wait_until)

MIB = 1 << 20


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


@pytest.fixture(scope="module")
def v2(zvapi):
    return compile_schema("zolvaapiv2.proto")


@pytest.fixture(scope="module")
def served(tmp_path_factory, zvapi):
    root = make_machine(tmp_path_factory.mktemp("snap") / "simhost", nvme=3,
                        nvme_size=256 * MIB)
    server = start_server(root)
    yield server
    assert stop_server(server) == 0, server.output()[-4000:]


def ok(server, method, request, reply_type):
    code, details, reply = api_call(server.port, method, request, reply_type)
    assert code == grpc.StatusCode.OK, (method, code, details)
    return reply


def managed(server, pb, v2):
    with grpc.insecure_channel(f"127.0.0.1:{server.port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        call = channel.unary_unary("/zvapiv2.ZolvaAPIV2/ManagedResources",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=v2.ManagedResourcesInfo.FromString)
        return call(pb.Void(), timeout=60)


def test_snapshot_shows_the_services_drives_groups_and_virtual_drives(served, zvapi, v2):
    pb = zvapi
    empty = managed(served, pb, v2)
    assert (list(empty.pds), list(empty.dgs), list(empty.vds)) == ([], [], [])
    created = ok(served, "PhysicalDriveCreate",
                 pb.PhysicalDriveCreateRequest(nvme_devs=[nqn(i) for i in range(3)]),
                 pb.PhysicalDriveCreateReply)
    assert [r.code for r in created.pds] == [0, 0, 0], created
    ok(served, "DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[1, 0]),
       pb.DriveGroupCreateReply)
    ok(served, "VirtualDriveCreate", pb.VirtualDriveCreateRequest(dg_id=0, size=MIB),
       pb.VirtualDriveCreateReply)
    ok(served, "PhysicalDriveEdit",
       pb.PhysicalDriveEditRequest(pd_id=2, attr="hotspare", val="global"),
       pb.PhysicalDriveEditReply)
    pds = {p.pd_id: p for p in ok(served, "PhysicalDriveList", pb.PhysicalDriveListRequest(
        all=True), pb.PhysicalDriveListReply).physical_drives}
    dgs = {g.dg_id: g for g in ok(served, "DriveGroupList", pb.DriveGroupListRequest(all=True),
                                  pb.DriveGroupListReply).drive_groups}
    vds = wait_until("VD0 served", lambda: [v for v in ok(
        served, "VirtualDriveList", pb.VirtualDriveListRequest(all=True),
        pb.VirtualDriveListReply).virtual_drives if v.dev_path.startswith("\\\\.\\")])

    snap = managed(served, pb, v2)
    got_pds = {p.pd_id: p for p in snap.pds}
    assert sorted(got_pds) == [0, 1, 2]
    for i, p in got_pds.items():
        assert (p.uuid, p.guid, p.state) == (pds[i].uuid, pds[i].guid, pds[i].state), p
        assert p.sector_num > 0 and p.dev_path != "", p
    dg = dgs[0]
    assert [(g.dg_id, g.uuid, g.mode) for g in snap.dgs] == [(0, dg.uuid, pb.DGM_RAID1)]
    # Members in the group's order: PD1 first.
    assert list(snap.dgs[0].pd_uuids) == [pds[1].uuid, pds[0].uuid]
    assert snap.dgs[0].vd_num == 1
    for i in (0, 1):
        assert (got_pds[i].dg_id, got_pds[i].dg_uuid) == (0, dg.uuid)
    assert got_pds[2].dg_id == -1 and got_pds[2].is_global_hotspare
    assert not got_pds[0].is_global_hotspare
    assert [(v.dg_id, v.vd_id, v.uuid, v.dg_uuid, v.dev_path) for v in snap.vds] == \
        [(0, 0, vds[0].uuid, dg.uuid, vds[0].dev_path)]
    assert snap.vds[0].block_num == vds[0].block_num
