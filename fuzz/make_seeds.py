#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/) from the records the unit
tests use, in the input form each target takes (fuzz/targets/<target>.cc). Run it after changing
a target's input form; the files are kept in the tree."""
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")


def le16(v): return struct.pack("<H", v)
def le32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def le64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
def be16(v): return struct.pack(">H", v)
def be32(v): return struct.pack(">I", v)
def hexb(text): return bytes.fromhex(text)


def chunk(b):
    """One reply of a conversation (support/fuzz_input.h): u16 length, then the bytes."""
    return le16(len(b)) + b


seeds = {}


def seed(target, name, data):
    seeds.setdefault(target, {})[name] = data if isinstance(data, bytes) else data.encode()


# --- opal_response: ComPackets as opal_response_test.cc builds them, Level 0 data as
# opal_device_test.cc does.
def answer(payload):
    sub = len(payload)
    pk = (sub + 12 + 3) & ~3
    b = bytearray(56 + sub)
    b[16:20] = be32(pk + 24)
    b[40:44] = be32(pk)
    b[52:56] = be32(sub)
    b[56:] = payload
    return bytes(b)


def sync_session(args, status="00"):
    return hexb("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03 F0 " + args +
                " F1 F9 F0 " + status + " 00 00 F1")


def discovery(features):
    d = bytearray(48)
    for code, body in features:
        d += be16(code) + bytes([0x10, len(body)]) + body
    d[0:4] = be32(len(d) - 4)
    return bytes(d)


def ssc(code, comid, size):
    return (code, be16(comid) + bytes(size - 2))


seed("opal_response", "sync_session", answer(sync_session("84 00 00 01 01 84 00 00 10 00")))
seed("opal_response", "sync_session_named",
     answer(sync_session("84 00 00 01 01 84 00 00 10 00 F2 05 82 10 00 F3")))
seed("opal_response", "method_result", answer(hexb("F0 F0 82 10 00 F1 F1 F9 F0 00 00 00 F1")))
seed("opal_response", "discovery_opal2",
     discovery([ssc(0x0200, 0x1000, 4), (0x0002, bytes([0x07]) + bytes(11)),
                ssc(0x0203, 0x2000, 16)]))

# --- nvme_admin: protocol-data replies (a 48-byte descriptor, the data at offset 40 of the
# protocol record) with the identify fields nvme_test.cc checks.
def protocol_reply(data, offset=40, length=None, fixed=0):
    d = bytearray(48)
    d[0:4] = le32(48)
    d[4:8] = le32(48)
    d[8 + 16:8 + 20] = le32(offset)
    d[8 + 20:8 + 24] = le32(len(data) if length is None else length)
    d[8 + 24:8 + 28] = le32(fixed)
    return bytes(d) + data


def identify_controller():
    b = bytearray(4096)
    b[0:2] = le16(0x144D)
    b[2:4] = le16(0x144D)
    b[4:24] = b"S4EWNX0R123456".ljust(20)
    b[24:64] = b"SIM NVMe 980".ljust(40)
    b[64:72] = b"1.0".ljust(8)
    b[256:258] = le16(1 << 3)
    b[516:520] = le32(64)
    b[520:522] = le16(0b1101)
    b[525] = 1
    b[768:768 + 31] = b"nqn.2024-01.org.example:kept   "
    return bytes(b).rstrip(b"\0") or b"\0"


def identify_namespace():
    b = bytearray(256)
    b[0:8] = le64(0x200000)
    b[26] = 0
    b[33] = 1
    b[128 + 2] = 12
    return bytes(b)


idc = protocol_reply(identify_controller().ljust(4096, b"\0"))
idn = protocol_reply(identify_namespace().ljust(4096, b"\0"))
smart = protocol_reply(bytes([0, 0x3C, 0x01, 100, 10]).ljust(512, b"\0"))
feature = protocol_reply(le32(1), fixed=1)
seed("nvme_admin", "get_info", b"\x06" + chunk(idc.rstrip(b"\0")) + chunk(idn.rstrip(b"\0")))
seed("nvme_admin", "identify_caps", b"\x05" + chunk(idc.rstrip(b"\0")) + chunk(idn.rstrip(b"\0")))
seed("nvme_admin", "smart_and_feature",
     b"\x02" + chunk(smart.rstrip(b"\0")) + b"\x03" + chunk(feature) + b"\x04" + chunk(feature))

# --- disk_identity: device-identifier replies with the designators of disk_enum_test.cc, a
# device descriptor and a length reply.
def designator(kind, body, assoc=0):
    n = 16 + len(body)
    return le32(1) + le32(kind) + le16(len(body)) + le16(n) + le32(assoc) + body


def id_descriptor(designators):
    ids = b"".join(designators)
    return le32(16) + le32(12 + len(ids)) + le32(len(designators)) + ids


naa = hexb("600102030405060708090A0B0C0D0EAB")
eui8 = hexb("0025380000419AFF")
wwid = id_descriptor([designator(2, eui8), designator(1, b"VENDOR"), designator(3, naa)])
device = bytearray(40)
device[0:4] = le32(40)
device[4:8] = le32(64)
device[16:20] = le32(40)
device = bytes(device) + b"SIM SCSI DISK\0"
seed("disk_identity", "wwid_naa", b"\x00" + chunk(wwid))
seed("disk_identity", "wwid_t10_name",
     b"\x00" + chunk(id_descriptor([designator(1, b"VEND PROD\0tail"), designator(8, b"name")])))
seed("disk_identity", "model_and_size", b"\x01" + chunk(device) + b"\x02" + chunk(le64(1 << 30)))
seed("disk_identity", "identity", b"\x03" + chunk(wwid) + chunk(device) + chunk(le64(1 << 30)))

# --- kernel_replies: the driver's answers to the service's queries.
info = bytearray(384)
info[0:8] = le64(0xFE000000)
info[16:24] = le64(0x1FFFE0000)
info[24:28] = le32(3)
info[28:32] = le32(8)
info[32:34] = le16(4)
info[36:38] = le16(1024)
info[38:40] = le16(64)
info[40:42] = le16(9)
info[76:76 + 36] = b"nqn.2014-08.org.nvmexpress:uuid:0000"
info[299:299 + 12] = b"SIM NVMe 980"
info[368:372] = le32(30000)
info[372:376] = le32(1)
seed("kernel_replies", "version_and_info",
     b"\x00" + chunk(b"1.4.0.12\0") + b"\x01" + chunk(bytes(info)) + b"\x02" + chunk(le32(5)) +
     b"\x03" + chunk(le32(8)) + b"\x04" + chunk(bytes(8) + le64(0x7F0000000000) + le64(4096)))
pool = bytearray(64)  # a description with no nodes: the check's first step
seed("kernel_replies", "dma_pool_empty", b"\x05" + chunk(bytes(pool)))

# --- config_copy and config_load: the configurations of config_load_test.cc, as the file and
# behind a copy header.
RUNNING = (1 << 40) | (4 << 32) | (0 << 16) | 12
CURRENT = f"""
config_ver: 4 config_epoch: 41 uuid_low: {0x2123456789ABCDEF} uuid_high: {0x3FEDCBA987654321}
zolva_ver: {RUNNING}
dg_map {{ key: 0 value {{ mode: DGM_RAID1
  physical_drives_map {{ key: 0 value: "zolva.blk:/dev/loop0" }}
  physical_drives_map {{ key: 1 value: "zolva.blk:/dev/loop1" }}
  virtual_drives_map {{ key: 0 value {{ block_num: 10 cache_dg_vd_id: -1 }} }} }} }}
pd_map_v3 {{ key: 0 value {{ pd_id: 0 guid: "zolva.blk:/dev/loop0" }} }}
pd_map_v3 {{ key: 1 value {{ pd_id: 1 guid: "zolva.blk:/dev/loop1" }} }}
"""
LEGACY = f"""
config_ver: 2 uuid_low: {0x2100000000000000} uuid_high: {0x2200000000000000} config_epoch: 6
pd_id_map {{ key: 0 value: "nqn.g" }}
pd_map {{ key: "nqn.g" value {{ flags: 1 }} }}
dg_map {{ key: 0 value {{ mode: DGM_RAID1 flags: 4
  physical_drives_map {{ key: 0 value: "nqn.g" }} }} }}
"""


def encode_config(text):
    return subprocess.run(
        ["protoc", "--proto_path=" + os.path.join(ROOT, "zolvaserver/common"),
         "--encode=zvapi.ZolvaConfig", "zolvaapi.proto"],
        input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


current, legacy = encode_config(CURRENT), encode_config(LEGACY)
seed("config_load", "current", current)
seed("config_load", "legacy_form_2", legacy)
seed("config_load", "newer_form", encode_config("config_ver: 5"))


def copy_header(config, legacy_len=0):
    h = bytearray(4096)
    h[0:16] = b"ZolvaTech Magic\0"
    h[16:24] = le64(legacy_len)
    h[24:32] = le64(1)
    h[32:40] = le64(1700000000)
    h[40:48] = le64(0x2123456789ABCDEF)
    h[48:56] = le64(0x3FEDCBA987654321)
    h[56:60] = le32(len(config))
    h[60:64] = le32(zlib.crc32(config))
    h[64:68] = le32(zlib.crc32(bytes(h[0:64])))
    return bytes(h)


seed("config_copy", "service_copy", b"\x00" + copy_header(current) + current)
seed("config_copy", "restore_copy", b"\x01" + copy_header(current) + current)
seed("config_copy", "legacy_copy", b"\x00" + copy_header(b"", len(legacy)) + legacy)

# --- device_messages: records as device_messages_test.cc writes them into the ring.
def record(fmt, args, fmt_off=0):
    r = bytearray(256)
    r[0:2] = le16(0xC811)
    fmt_off = fmt_off or 8 + 16 * len(args)
    r[2:4] = le16(fmt_off)
    r[4:6] = le16(3)
    r[6:8] = le16(17)
    for i, (length, value) in enumerate(args):
        r[8 + 16 * i:12 + 16 * i] = le32(length)
        r[16 + 16 * i:24 + 16 * i] = value.ljust(8, b"\0")[:8]
    f = fmt.encode()[:247 - fmt_off]
    r[fmt_off + 8:fmt_off + 8 + len(f)] = f
    return bytes(r)


def i32(v): return (4, struct.pack("<i", v))
def f32(v): return (4, struct.pack("<f", v))
def f64(v): return (8, struct.pack("<d", v))


ring = (record("x=%d y=%f", [i32(7), f32(1.5)]) + record("", [], 0)[:2] + bytes(254) +
        record("third %d", [i32(3)]) + record("%5.2f|%e", [f64(3.14159), f64(2.0)]) +
        record("drive %s", [(6, b"nvme0")]))
overflow = bytearray(record("", []))
overflow[2:4] = le16(0)
ring = record("x=%d y=%f", [i32(7), f32(1.5)]) + bytes(overflow) + ring[512:]
seed("device_messages", "ring_from_start", le64(0) + le64(len(ring)) + ring)
seed("device_messages", "ring_wrapped", le64(256) + le64(65536 + 512) + ring)
seed("device_messages", "conversions",
     le64(0) + le64(256 * 3) +
     record("%x %X %o %u %c", [i32(255), i32(255), i32(8), i32(-1), i32(ord("A"))]) +
     record("100%% done %d", [i32(0), i32(9)]) + record("%999d", [i32(1)]))
seed("device_messages", "huge_widths",
     le64(0) + le64(256 * 2) + record("%0002011195728o %.2011195728d", [i32(8), i32(1)]) +
     record("%-999999999.999999999f|", [f64(-1.5)]))

# --- text formats, from the parsers' tests.
led_test = open(os.path.join(ROOT, "zolvaserver/led/led_config_parser_test.cc")).read()
seed("led_config", "full", re.search(r'kFull\[\] = R"\((.*?)\)";', led_test, re.S).group(1))
seed("led_config", "numbers", "slot_id_offset: 0x10\ninit_all_led: YES\nled_bdf: [0x10AF0301]\n")
seed("led_index", "conditions",
     "X200 Pro\nAcme(R) CPU 9000 @ 3.00GHz\nindex:\n"
     "  gen9:\n    sysinfo: {product_name: 'X200 Pro', product_version: '9\\..*'}\n"
     "  mcc:\n    cpu_sku: mcc\n"
     "  acme_cpu:\n    cpu_gen: 'Acme\\(R\\) CPU 9\\d+ @ .*'\n"
     "  fallback:\n    note: matches any machine\n")
seed("led_index", "bad_regex", "X200\nAcme\nindex:\n  a: {cpu_gen: '(['}\n")
seed("ini_file", "sections",
     "top=1\n[global]\n# note=x\ntcc = FALSE\n[ glo bal ]\nhags=true#x\n"
     "[Global]\ntcc=true\n=orphan\nno_equals\nv=a = b\n[]\ne=\n")
seed("ini_file", "crlf", "\r\n[global]\r\n\r\ntcc=false\r\n\r\nhags=1")
seed("event_l10n", "two_events",
     '{\n  "any.key": {"code": 10003, "severity": "info", "messages": {"1": "PD${pd_id} online"},\n'
     '              "extra": [1, 2]},\n'
     '  "qv.raid.dg.created": {"code": 20009, "severity": "info", "messages": {}}\n}\n')
seed("event_l10n", "catalogue_entry",
     '{"qv.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":'
     '"Controller ${ctlr_id} has been included in a Sync boost group. Throttle error code: '
     '${error_code}."}}}')
seed("sed_key_file", "keys",
     "nqn.a:1, pass word\r\n   \n\tnaa.5000 ,k2\nnqn.a:1,  new key  \nt10.X,\n")
seed("sed_key_file", "bad_line", "nqn.a:1,k1\nnqn.b:2,sec,ret\n")
seed("id_list", "ranges", b"0-2\x001,5\x003-1")
seed("id_list", "signed", b"-1\x005\x000-99999999999\x001-2-3")

# --- findings of the long runs, kept as regression inputs.
seed("event_l10n", "finding_number_overflow",
     '{"k": {"code": 1000e3999999999999, "severity": "info", "messages": {"0": "m"}}}')
seed("event_l10n", "finding_fraction_code",
     '{"k": {"code": 4.00189e+22, "severity": "info", "messages": {"0": "m"}}}')
seed("led_index", "finding_backref_overflow",
     "X200\nAcme\nindex:\n  a: {cpu_gen: 'e\\8888888888888888888'}\n")

for target, files in seeds.items():
    folder = os.path.join(OUT, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
print("seeds:", ", ".join(f"{t} {len(f)}" for t, f in sorted(seeds.items())), file=sys.stderr)
