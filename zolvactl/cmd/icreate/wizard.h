// Shared pieces of the icreate wizards: the option texts and the prompter they
// ask through.
#pragma once

#include <string>

#include "zolvaapi.pb.h"
#include "zolvactl/cmd/icreate/prompt.h"

namespace zolvactl::cmd::icreate {

// "NUMA:%s, Device Path:%s, NQN/WWID:%s, Model:%s, Capacity:%s" (capacity in base 1024).
std::string NVMeDriveOption(const zvapi::NVMeDrive& d);
// "PD ID:%d, NQN/WWID:%s, Model:%s, Capacity:%s" (sectors of 512 bytes, base 1000).
std::string PhysicalDriveOption(const zvapi::PhysicalDriveAbstract& pd);
// "DG ID: %d, Mode: %s, VD Num: %d, Capacity: %s, Free: %s, Used: %s" (blocks of 4096
// bytes, base 1000; the mode's full name, DGM_RAID5).
std::string DriveGroupOption(const zvapi::DriveGroupAbstract& dg);

// The prompter of the wizards (standard input and output).
prompt::Prompter& Prompts();

}  // namespace zolvactl::cmd::icreate
