// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrcollections/engine_session.h"

#include <gtest/gtest.h>

#include <thread>

namespace zr {
namespace {

// Checks how date patterns are translated into output pictures and how engine messages reach a
// MessageList. SessionMessageCallback gets the list as its context pointer and hands over the
// text, level and session of each record. The list filters by level letters, moves repeats to the
// end and drops the oldest lines beyond its limit. A hold sets aside the messages of one session
// on one thread until ReleaseMessages.
TEST(DateOutputPicture, RunsBecomeTokens) {
  // A run of one letter becomes one token chosen by its length: M, MM, MMM and MMMM give m0, mm,
  // mon and month. Runs longer than the longest form count as that form, so six d's give day. The
  // gg gives nothing, which leaves the space before it at the end.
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
  // Levels are compared as whole values, so 3 is not taken as a mix that includes 2.
  list.AddMessage(3, "no such level");
  list.AddMessage(4, "warning");
  EXPECT_EQ(list.Joined(), "error\nwarning\n");

  MessageList lower("few");
  lower.AddMessage(2, "dropped: letters are case-sensitive");
  EXPECT_EQ(lower.size(), 0u);

  // Repeats are listed once, where they were said last.
  MessageList repeated("EW");
  for (const char* m :
       {"rejected: a.pdf", "other", "rejected: a.pdf", "third", "rejected: a.pdf"}) {
    repeated.AddMessage(4, m);
  }
  EXPECT_EQ(repeated.Joined(), "other\nthird\nrejected: a.pdf\n");

  MessageList many("E");
  for (int i = 0; i < 300; ++i) many.AddMessage(2, std::to_string(i));
  EXPECT_EQ(many.size(), 201u);
  // Of the messages 0 to 299 the last 201 stay, so the first one left is 300 - 201 = 99.
  EXPECT_EQ(many.Joined().substr(0, 3), "99\n");
}

TEST(SessionMessageCallback, ReachesTheList) {
  MessageList list("FEW");
  VdkMessageRec rec{};
  rec.text = "from the engine";
  rec.level = 2;
  // Without a list the message is dropped and the callback still returns 0.
  EXPECT_EQ(SessionMessageCallback(nullptr, &rec), 0);
  SessionMessageCallback(&list, &rec);
  EXPECT_EQ(list.Joined(), "from the engine\n");
}

// The engine's messages for a session that the calling thread holds back: they wait for the
// end of the hold, which keeps them or drops the errors; other sessions and threads go on.
TEST(SessionMessageCallback, HeldMessagesWaitForTheRelease) {
  // Only the addresses of these two are used, as distinct session handles.
  int session = 0, other_session = 0;
  auto send = [](MessageList* list, const void* from, uint16_t level, const char* text) {
    VdkMessageRec rec{};
    rec.session = static_cast<VdkSession>(const_cast<void*>(from));
    rec.text = text;
    rec.level = level;
    SessionMessageCallback(list, &rec);
  };
  struct Case {
    bool keep_errors;
    const char* released;
  } cases[] = {
      {true, "before\nother session\nother thread\nsyntax error\nwarning\n"},
      {false, "before\nother session\nother thread\nwarning\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_errors ? "errors kept" : "errors dropped");
    MessageList list("FEW");
    send(&list, &session, VdkLevel_Error, "before");
    list.HoldMessages(&session);
    send(&list, &session, VdkLevel_Error, "syntax error");
    EXPECT_EQ(list.LastError(&session), "syntax error") << "a held error is the last error";
    send(&list, &other_session, VdkLevel_Error, "other session");
    // Joining at once fixes the order of the lines. The session is the held one, so the message
    // passes only because it comes from another thread.
    std::thread([&] { send(&list, &session, VdkLevel_Error, "other thread"); }).join();
    send(&list, &session, VdkLevel_Warning, "warning");
    EXPECT_EQ(list.Joined(), "before\nother session\nother thread\n") << "held until released";
    // Held messages are added at the release, in their own order, after those that arrived
    // meanwhile. Dropping errors leaves the held warning in place.
    list.ReleaseMessages(&session, c.keep_errors);
    EXPECT_EQ(list.Joined(), c.released);
    send(&list, &session, VdkLevel_Error, "after");
    EXPECT_EQ(list.Joined(), std::string(c.released) + "after\n") << "the hold has ended";
  }
}

}  // namespace
}  // namespace zr
