#include "zolvaserver/events/render_message.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

struct RenderCase {
  std::string message_template;
  std::map<std::string, std::string> keys;
  std::string expected;
};

TEST(RenderMessage, Cases) {
  const std::vector<RenderCase> cases = {
      {"Physical Drive ${pd_id} has been deleted.",
       {{"pd_id", "3"}},
       "Physical Drive 3 has been deleted."},
      {"Physical Drive ${pd_id} has been deleted.", {}, "Physical Drive ??? has been deleted."},
      // A value is not searched again.
      {"PD ${pd_id} from ${st_old}",
       {{"pd_id", "${st_old}"}, {"st_old", "online"}},
       "PD ${st_old} from online"},
      {"${a}${a}-${b}", {{"a", "x"}, {"b", "${a}"}}, "xx-${a}"},
      // Names are case-sensitive; unused keys are ignored.
      {"${Pd_id}", {{"pd_id", "1"}, {"other", "2"}}, "???"},
      // Not placeholders: empty name, no closing brace, a lone dollar.
      {"cost ${} and ${open", {{"", "E"}, {"open", "O"}}, "cost ${} and ${open"},
      {"$${x}}", {{"x", "1"}}, "$1}"},
      {"${}${x}", {{"x", "1"}}, "${}1"},
      {"${a b}", {{"a b", "ok"}}, "ok"},
      {"", {{"a", "b"}}, ""},
  };
  for (const RenderCase& c : cases)
    EXPECT_EQ(render_message(c.message_template, c.keys), c.expected) << c.message_template;
}

}  // namespace
}  // namespace zolva
