// SPDX-License-Identifier: GPL-3.0-or-later
// zrtray's plain part: STATUS answers, the icon and tooltip they give, the count of polls without
// an answer, and the Language submenu's command.
#include "tray_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::tray {
namespace {

// Every row gets a fresh ServerStatus, so nothing carries over from the row before. ASSERT_TRUE
// leaves the test body at the first refused row, as the field checks would mean nothing then,
// while the EXPECT lines go on and name the failing row.
TEST(ParseStatusReplyTest, Answers) {
  struct Case {
    const char* name;
    std::string_view reply;
    long pid;
    int port;
    int collections;
    std::string updating;
  };
  // Three rows lean on parser details. "Docs\r" loses its CR because the whole line is trimmed
  // before any field is read. "a=b" survives because the name is everything after the first
  // "updating=". In "RUNNING  pid=8" the prefix takes one blank and the loop skips the other.
  const Case cases[] = {
      {"idle", "RUNNING pid=4711 port=8431 collections=3 updating=-", 4711, 8431, 3, ""},
      {"updating", "RUNNING pid=12 port=40001 collections=1 updating=Mail", 12, 40001, 1, "Mail"},
      {"no collections", "RUNNING pid=1 port=1 collections=0 updating=-", 1, 1, 0, ""},
      {"name with blanks", "RUNNING pid=5 port=80 collections=2 updating=My Docs", 5, 80, 2,
       "My Docs"},
      {"name with equals", "RUNNING pid=5 port=80 collections=2 updating=a=b", 5, 80, 2, "a=b"},
      {"trailing CR", "RUNNING pid=5 port=80 collections=2 updating=Docs\r", 5, 80, 2, "Docs"},
      {"other order", "RUNNING port=81 collections=4 pid=6 updating=-", 6, 81, 4, ""},
      {"unknown field", "RUNNING pid=7 uptime=99 port=82 collections=5 updating=-", 7, 82, 5, ""},
      {"double blanks", "RUNNING  pid=8  port=83 collections=6  updating=X", 8, 83, 6, "X"},
  };
  for (const Case& c : cases) {
    ServerStatus status;
    ASSERT_TRUE(ParseStatusReply(c.reply, &status)) << c.name;
    EXPECT_EQ(status.pid, c.pid) << c.name;
    EXPECT_EQ(status.port, c.port) << c.name;
    EXPECT_EQ(status.collections, c.collections) << c.name;
    EXPECT_EQ(status.updating, c.updating) << c.name;
  }
}

// A refused line must not be stored in part: many rows hold good fields before the bad one, so a
// parser writing straight into *status would fail here.
TEST(ParseStatusReplyTest, RefusedAnswersLeaveTheStatus) {
  struct Case {
    const char* name;
    std::string_view reply;
  };
  // Rows that look alike fail at different steps. "RUNNING" lacks the blank that belongs to the
  // prefix. "updating=   " is trimmed to an empty name. "+1" is refused because std::from_chars
  // takes no plus sign, whereas "-1" is read as a number and then fails the range. "2x" parses as
  // 2 but leaves a tail.
  const Case cases[] = {
      {"empty", ""},
      {"error", "ERROR"},
      {"ok", "OK"},
      {"bare running", "RUNNING"},
      {"lower case", "running pid=1 port=2 collections=3 updating=-"},
      {"no updating", "RUNNING pid=1 port=2 collections=3"},
      {"empty name", "RUNNING pid=1 port=2 collections=3 updating="},
      {"blank name", "RUNNING pid=1 port=2 collections=3 updating=   "},
      {"no pid", "RUNNING port=2 collections=3 updating=-"},
      {"no port", "RUNNING pid=1 collections=3 updating=-"},
      {"no collections", "RUNNING pid=1 port=2 updating=-"},
      {"pid not a number", "RUNNING pid=x port=2 collections=3 updating=-"},
      {"pid with sign", "RUNNING pid=+1 port=2 collections=3 updating=-"},
      {"pid zero", "RUNNING pid=0 port=2 collections=3 updating=-"},
      {"port too large", "RUNNING pid=1 port=65536 collections=3 updating=-"},
      {"port zero", "RUNNING pid=1 port=0 collections=3 updating=-"},
      {"negative collections", "RUNNING pid=1 port=2 collections=-1 updating=-"},
      {"number with tail", "RUNNING pid=1 port=2x collections=3 updating=-"},
      {"empty number", "RUNNING pid= port=2 collections=3 updating=-"},
      {"repeated pid", "RUNNING pid=1 pid=1 port=2 collections=3 updating=-"},
      {"field without value", "RUNNING pid=1 port=2 collections=3 junk updating=-"},
      {"field without key", "RUNNING pid=1 =5 port=2 collections=3 updating=-"},
  };
  for (const Case& c : cases) {
    ServerStatus status;
    // No row carries 99, 98, 97 or "before", so a stray write to any field shows up below.
    status.pid = 99;
    status.port = 98;
    status.collections = 97;
    status.updating = "before";
    EXPECT_FALSE(ParseStatusReply(c.reply, &status)) << c.name;
    EXPECT_EQ(status.pid, 99) << c.name;
    EXPECT_EQ(status.port, 98) << c.name;
    EXPECT_EQ(status.collections, 97) << c.name;
    EXPECT_EQ(status.updating, "before") << c.name;
  }
}

// The digit in a file name is the enumerator's value, so reordering TrayIcon would swap the
// pictures and fail here.
TEST(IconTest, FilesAndFallbacks) {
  EXPECT_EQ(IconFileName(TrayIcon::kIdle), "zrsrv0.png");
  EXPECT_EQ(IconFileName(TrayIcon::kUpdating), "zrsrv1.png");
  EXPECT_EQ(IconFileName(TrayIcon::kError), "zrsrv2.png");
  EXPECT_EQ(IconName(TrayIcon::kIdle), "zrsrv0");
  EXPECT_EQ(IconName(TrayIcon::kUpdating), "zrsrv1");
  EXPECT_EQ(IconName(TrayIcon::kError), "zrsrv2");
  EXPECT_EQ(FallbackIconName(TrayIcon::kIdle), "system-search");
  EXPECT_EQ(FallbackIconName(TrayIcon::kUpdating), "view-refresh");
  EXPECT_EQ(FallbackIconName(TrayIcon::kError), "dialog-error");
}

TEST(ViewOfTest, IdleAndUpdating) {
  ServerStatus status;
  // A default ServerStatus has pid and port 0, which the parser would refuse, yet it gives the
  // idle view: ViewOf looks at the updating name alone. zrtray uses this for the icon it shows
  // before the first poll.
  EXPECT_EQ(ViewOf(status), (TrayView{TrayIcon::kIdle, "Zoranel Desktop"}));
  status.updating = "Mail";
  EXPECT_EQ(ViewOf(status), (TrayView{TrayIcon::kUpdating, "Zoranel Desktop — updating Mail"}));
}

// The expected texts are spelled out instead of being built from kTrayTitle, so a change to the
// title or the wording has to be made here too.
const TrayView kIdleView{TrayIcon::kIdle, "Zoranel Desktop"};
const TrayView kNoAnswerView{TrayIcon::kError, "Zoranel Desktop — the server does not answer"};
const TrayView kBadAnswerView{TrayIcon::kError,
                              "Zoranel Desktop — unexpected answer from the server"};
// A complete answer with the lowest accepted collection count. TrayIcon is a scoped enum, so this
// name does not clash with TrayIcon::kIdle.
constexpr std::string_view kIdle = "RUNNING pid=1 port=2 collections=0 updating=-";

// The miss count goes 0, 1, 2, 3, and ServerGone turns true at the last step. The view is the same
// for each miss, so the caller has to ask ServerGone to tell the third from the first.
TEST(StatusTrackerTest, ThreeMissesInARowMeanTheServerIsGone) {
  StatusTracker tracker;
  EXPECT_EQ(tracker.OnPoll(kIdle), kIdleView);
  EXPECT_FALSE(tracker.ServerGone());
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_FALSE(tracker.ServerGone());
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_FALSE(tracker.ServerGone());
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_TRUE(tracker.ServerGone());
}

TEST(StatusTrackerTest, AnAnswerStartsTheCountAgain) {
  StatusTracker tracker;
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  // The answer puts the count back from 2 to 0. Without that, the next miss would already be the
  // third and ServerGone would be true too early.
  EXPECT_EQ(tracker.OnPoll("RUNNING pid=1 port=2 collections=1 updating=Docs"),
            (TrayView{TrayIcon::kUpdating, "Zoranel Desktop — updating Docs"}));
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_FALSE(tracker.ServerGone());
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_TRUE(tracker.ServerGone());
}

TEST(StatusTrackerTest, AnUnexpectedAnswerShowsTheErrorButIsNoMiss) {
  StatusTracker tracker;
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  // "ERROR" clears the count just as a good answer does. If it merely added nothing, the count
  // would stay at 2 and the next miss would end zrtray although the server had just replied.
  EXPECT_EQ(tracker.OnPoll("ERROR"), kBadAnswerView);
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  EXPECT_EQ(tracker.OnPoll(std::nullopt), kNoAnswerView);
  // Four polls went unanswered in all, but no more than two in a row.
  EXPECT_FALSE(tracker.ServerGone());
  EXPECT_EQ(tracker.OnPoll(kIdle), kIdleView);
  EXPECT_FALSE(tracker.ServerGone());
}

// The code follows a single blank and is passed on unchanged.
TEST(LanguageCommandTest, Line) {
  EXPECT_EQ(LanguageCommand("cs"), "LANGUAGE cs");
  EXPECT_EQ(LanguageCommand("en"), "LANGUAGE en");
}

}  // namespace
}  // namespace zr::tray
