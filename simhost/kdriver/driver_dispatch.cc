// The door of every request: the fault point, the table from control code to handler, and
// the journal line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/journal.h"

namespace simhost::kdriver {

using namespace driver_internal;
using w32::detail::ControlRequest;

namespace wire {
const char* code_name(uint32_t code) {
  switch (code) {
    case kGetDmaPool:
      return "IOCTL_GET_DMA_POOL";
    case kHostMemMap:
      return "IOCTL_HOST_MEM_MAP";
    case kHostMemUnmap:
      return "IOCTL_HOST_MEM_UNMAP";
    case kGetPreallocMem:
      return "IOCTL_GET_PREALLOC_MEM";
    case kQueryInfo:
      return "IOCTL_PCI_NVME_QUERY_INFO";
    case kDealloc:
      return "IOCTL_PCI_NVME_DEALLOC";
    case kNvmeReset:
      return "IOCTL_PCI_NVME_RESET";
    case kAllocId:
      return "IOCTL_ALLOC_ID";
    case kFreeId:
      return "IOCTL_FREE_ID";
    case kBlkCreate:
      return "IOCTL_BLK_CREATE";
    case kBlkDestroy:
      return "IOCTL_BLK_DESTROY";
    case kBlkReset:
      return "IOCTL_BLK_RESET";
    case kDgCreate:
      return "IOCTL_DG_CREATE";
    case kDgDestroy:
      return "IOCTL_DG_DESTROY";
    case kVdCreate:
      return "IOCTL_VD_CREATE";
    case kVdDestroy:
      return "IOCTL_VD_DESTROY";
    case kVdResume:
      return "IOCTL_VD_RESUME";
    case kGetCpuNr:
      return "IOCTL_GET_CPU_NR";
    case kDgReset:
      return "IOCTL_DG_RESET";
    case kDblfwSetup:
      return "IOCTL_DBLFW_SETUP";
    case kDblfwClear:
      return "IOCTL_DBLFW_CLEAR";
    case kGetVersion:
      return "IOCTL_GET_VERSION";
    case kForceKmem:
      return "IOCTL_FORCEKMEM_SET";
    case kInternalIo:
      return "IOCTL_PCI_INTERNAL_IO";
    case kOpalSend:
      return "IOCTL_SED_SECURITY_SEND";
    case kOpalRecv:
      return "IOCTL_SED_SECURITY_RECV";
    case kPdDgidSet:
      return "IOCTL_PD_DGID_SET";
    case kCtrlerDisable:
      return "IOCTL_PCI_NVME_CTRLER_DISABLE";
    case kServiceIrp:
      return "IOCTL_MINIPORT_PROCESS_SERVICE_IRP";
    default:
      return "unknown";
  }
}
}  // namespace wire

namespace {

// Text appended to a std::string or a JournalText alike.
template <class Out>
void put(Out& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// Appends "0x" and v in upper-case hexadecimal ("0x42404").
template <class Out>
void put_hex32(Out& out, uint32_t v) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  put(out, "0x");
  for (char* c = buf; c != end; ++c) out.push_back(static_cast<char>(std::toupper(*c)));
}

std::string_view to_view(const JournalText& t) {
  return {t.data(), t.size()};
}

template <class T>
void put_number(JournalText& out, T v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  put(out, std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace

uint32_t Driver::control(const ControlRequest& req, uint32_t* returned) {
  Reply r;
  uint32_t error = 0;
  // The args object as text, members in key order: code, in, in_len, in_redacted, name, op,
  // out_len. Names and hex digits need no escaping. Written directly because the service's
  // start and stop map and unmap some ten thousand ranges, each journalled. Its request bytes
  // are taken before the request runs: input and output may share one buffer.
  const size_t in_journalled = std::min<size_t>(req.in_size, kJournalHexLimit);
  JournalText args;
  put(args, "{\"code\":\"");
  put_hex32(args, req.code);
  args.push_back('"');
  if (req.code != wire::kOpalSend) {
    put(args, ",\"in\":\"");
    append_hex(args, req.in, in_journalled);
    args.push_back('"');
  }
  put(args, ",\"in_len\":");
  put_number(args, req.in_size);
  const uint32_t point_code = req.code == wire::kServiceIrp && req.in_size >= 4
                                  ? wire::u32(static_cast<const uint8_t*>(req.in), 0)
                                  : req.code;
  std::string point = "ioctl.";
  put_hex32(point, point_code);
  if (auto hit = hit_fault(*machine_, point, wire::code_name(point_code))) {
    error = hit->error;
  } else {
    try {
      error = dispatch(req, r);
    } catch (const std::exception& e) {
      error = 1117;  // ERROR_IO_DEVICE
      r.violation = std::string("driver failure: ") + e.what();
    }
  }
  if (error) r.returned = 0;
  *returned = r.returned;
  if (auto red = r.result.find("in_redacted"); red != r.result.end()) {
    if (red->is_string()) {
      put(args, ",\"in_redacted\":\"");
      put(args, red->get_ref<const std::string&>());
      args.push_back('"');
    }
    r.result.erase(red);
  }
  put(args, ",\"name\":\"");
  put(args, wire::code_name(req.code));
  args.push_back('"');
  // A request wrapped in the service IRP also names the operation it carries.
  if (point_code != req.code) {
    put(args, ",\"op\":\"");
    put(args, wire::code_name(point_code));
    args.push_back('"');
  }
  put(args, ",\"out_len\":");
  put_number(args, req.out_size);
  args.push_back('}');
  // The result object, members in key order: a map or unmap's is written directly.
  JournalText result;
  if (r.range && r.result.empty()) {
    put(result, "{\"error\":");
    put_number(result, error);
    put(result, ",\"length\":");
    put_number(result, r.range->length);
    put(result, ",\"physical\":\"0x");
    put_number(result, r.range->physical, 16);
    put(result, "\",\"returned\":");
    put_number(result, r.returned);
    result.push_back('}');
  } else {
    if (r.range) {
      r.result["physical"] = fmt::format("0x{:x}", r.range->physical);
      r.result["length"] = r.range->length;
    }
    r.result["error"] = error;
    r.result["returned"] = r.returned;
    append_compact_json(result, r.result);
  }
  if (!r.violation.empty()) {
    const std::string_view why = r.violation;
    machine_->journal().record_line("kdriver.ioctl", to_view(args), to_view(result), &why);
  } else {
    machine_->journal().record_line("kdriver.ioctl", to_view(args), to_view(result));
  }
  return error;
}

uint32_t Driver::dispatch(const ControlRequest& req, Reply& r) {
  // Each code the driver answers, and its handler; a code shared by two entries of one handler
  // is told apart there.
  struct Entry {
    uint32_t code;
    Handler handler;
  };
  static constexpr Entry kTable[] = {
      {wire::kGetDmaPool, &Driver::get_dma_pool},
      {wire::kGetPreallocMem, &Driver::get_prealloc_mem},
      {wire::kHostMemMap, &Driver::host_mem_map},
      {wire::kHostMemUnmap, &Driver::host_mem_unmap},
      {wire::kQueryInfo, &Driver::query_info},
      {wire::kDealloc, &Driver::controller_request},
      {wire::kCtrlerDisable, &Driver::controller_request},
      {wire::kDblfwClear, &Driver::controller_request},
      {wire::kNvmeReset, &Driver::reset},
      {wire::kBlkReset, &Driver::reset},
      {wire::kAllocId, &Driver::alloc_id},
      {wire::kFreeId, &Driver::free_id},
      {wire::kBlkCreate, &Driver::blk_create},
      {wire::kBlkDestroy, &Driver::blk_destroy},
      {wire::kServiceIrp, &Driver::service_irp},
      {wire::kGetCpuNr, &Driver::get_cpu_nr},
      {wire::kDblfwSetup, &Driver::dblfw_setup},
      {wire::kGetVersion, &Driver::get_version},
      {wire::kForceKmem, &Driver::force_kmem},
      {wire::kPdDgidSet, &Driver::pd_dgid_set},
      {wire::kInternalIo, &Driver::internal_io},
      {wire::kOpalSend, &Driver::opal},
      {wire::kOpalRecv, &Driver::opal},
  };
  std::lock_guard<std::mutex> g(mutex_);
  const auto* e = std::find_if(std::begin(kTable), std::end(kTable),
                               [&](const Entry& x) { return x.code == req.code; });
  if (e == std::end(kTable))
    return r.refuse(fmt::format("unknown control code 0x{:X}", req.code), 1);
  return (this->*e->handler)(req, r);
}

}  // namespace simhost::kdriver
