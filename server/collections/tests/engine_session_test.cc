/*
 * Checks, without opening an engine session, how date patterns become template placeholders and
 * how engine messages pass through the callback into a list filtered by level letters.
 */
#include "zrcollections/engine_session.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(DateOutputPicture, RunsBecomeTokens) {
  // Run length picks the token: d gives ${d0}, dd ${dd}, ddd ${dy}, dddddd ${day}. The gg run
  // yields nothing, so the space before it remains at the end.
  struct Case {
    const char* pattern;
    const char* picture;
  } cases[] = {
      {"d.M.yyyy", "${d0}.${m0}.${yyyy}"},
      {"MM/dd/yy", "${mm}/${dd}/${yy}"},
      {"yyyy-MM-dd", "${yyyy}-${mm}-${dd}"},
      {"ddd MMM y", "${dy} ${mon} ${yy}"},
      {"dddddd MMMM yyy gg", "${day} ${month} ${yyyy} "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DateOutputPicture(c.pattern), c.picture) << c.pattern;
}

TEST(MessageList, FiltersByLettersAndKeepsTheLast201) {
  MessageList list("FEW");
  list.AddMessage(2, "error");
  list.AddMessage(64, "debug dropped");
  list.AddMessage(3, "no such level");
  list.AddMessage(4, "warning");
  EXPECT_EQ(list.Joined(), "error\nwarning\n");

  MessageList lower("few");
  lower.AddMessage(2, "dropped: letters are case-sensitive");
  EXPECT_EQ(lower.size(), 0u);

  MessageList many("E");
  for (int i = 0; i < 300; ++i) many.AddMessage(2, std::to_string(i));
  EXPECT_EQ(many.size(), 201u);
  // Of messages 0 to 299 the oldest 99 (0 to 98) are dropped, so the text starts at 99.
  EXPECT_EQ(many.Joined().substr(0, 3), "99\n");
}

TEST(SessionMessageCallback, ReachesTheList) {
  MessageList list("FEW");
  VdkMessageRec rec{};
  rec.text = "from the engine";
  rec.level = 2;
  // The first argument is the receiving list; with null the message is dropped and the result is
  // still 0.
  EXPECT_EQ(SessionMessageCallback(nullptr, &rec), 0);
  SessionMessageCallback(&list, &rec);
  EXPECT_EQ(list.Joined(), "from the engine\n");
}

}  // namespace
}  // namespace zr
