// Attribute-and-value tables of the edit commands. An allowed value is a
// literal, or a range pattern "m...n" that admits any id list within m to n;
// "<DG_ID>" and "<PD_ID>" stand for the existing ids until ReplaceExistIDs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zolvactl/utils/completion.h"

namespace zolvactl::common {

// Attribute name -> allowed values. Listed in name order.
using AttrTable = std::map<std::string, std::vector<std::string>>;

bool IsValidVal(const std::string& value, const std::string& allowed);
// args[0] is the attribute, args[1] the value (callers pass at least two).
// Empty when valid, else the message.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
// The help block appended to the example texts.
std::string GenerateValidAttrStr(const AttrTable& table);
// Candidates for the arguments after the object id.
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& to_complete);
// Puts the existing ids in place of "<DG_ID>" and "<PD_ID>".
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

}  // namespace zolvactl::common
