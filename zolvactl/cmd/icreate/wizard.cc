/*
 * Formats one protobuf record of the service as one line of menu text. The functions keep no
 * state, so a caller has to map the chosen index back to its own list of records.
 */
#include "zolvactl/cmd/icreate/wizard.h"

#include <fmt/format.h>

#include "zolvactl/output/enum_names.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/utils/event_l10n.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd::icreate {

std::string NVMeDriveOption(const zvapi::NVMeDrive& d) {
  return fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                     zvutils::NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(),
                     TrimRightBlanks(d.model()), zvoutput::SizeText1024(d.capacity()));
}

std::string PhysicalDriveOption(const zvapi::PhysicalDriveAbstract& pd) {
  return fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(), pd.guid(),
                     TrimRightBlanks(pd.model()), zvoutput::SizeText(pd.sector_num() * 512));
}

std::string DriveGroupOption(const zvapi::DriveGroupAbstract& dg) {
  // Block counts become bytes first: 1000 blocks are 4096000 bytes.
  return fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}",
                     dg.dg_id(), zvoutput::DriveGroupModeName(dg.mode()), dg.vd_num(),
                     zvoutput::SizeText(dg.block_num() * 4096),
                     zvoutput::SizeText(dg.free_block_num() * 4096),
                     zvoutput::SizeText(dg.used_block_num() * 4096));
}

prompt::Prompter& Prompts() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static prompt::Prompter p;
  return p;
}

}  // namespace zolvactl::cmd::icreate
