// SPDX-License-Identifier: GPL-3.0-or-later
// #TODATE and #DIFFDATE as template commands, under fixed time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "page_case.h"
#include "test_util.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

using test::Box;
using test::CheckCases;
using test::PageCase;

// Sets TZ for one test and restores it after (TZ is process-wide; tests run on one thread).
class DateCmdTest : public testing::Test {
 protected:
  void SetUp() override {
    // getenv returns a pointer that a later setenv may invalidate, so the text is copied here,
    // before a test changes TZ.
    const char* old = getenv("TZ");
    if (old != nullptr) saved_ = std::string(old);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An empty saved_ means TZ was not set at all, which is not the same as set to an empty
      // string, so the variable is removed.
      unsetenv("TZ");
    }
    tzset();
  }
  // Call this before running a page. tzset makes the C library take up the new TZ, so that local
  // time follows it from here on.
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  Box box_;

 private:
  std::optional<std::string> saved_;
};

// 2002-03-05 13:30:07 UTC (14:30:07 in Prague, a Tuesday) as a time value: seconds + 3600.
const std::string kValue = "1015338607";
// The bars keep each value in its place even when one is empty. The closing $D prints the stored
// time value next to the fields derived from it.
const std::string kFields =
    "[${D.year}|${D.year_2}|${D.mon}|${D.mon_1}|${D.day}|${D.day_1}|${D.hour}|${D.hour_1}|"
    "${D.min}|${D.sec}|${D.sec_1}|${D.wday}|${D.wday.en}|${D.wday.cz}|${D.mon.cz}|$D]";

// Subtracting 3600 from 1015338607 gives 13:30:07 UTC, which Prague shows as 14:30:07 in winter.
// The arithmetic case turns day 5 into 35 and calls #TODATE(D) without a value: 35 March becomes 4
// April, and the hour stays 10 although summer time began in between.
TEST_F(DateCmdTest, TimeValueInPrague) {
  SetZone("Europe/Prague");
  CheckCases(
      box_,
      {
          {"time value", "#TODATE(D, " + kValue + ")\n" + kFields,
           "[2002|02|03|3|05|5|14|14|30|07|7|2|Tuesday|úterý|březen|1015338607]\n"},
          {"date text, day first", "#TODATE(D, '5.3.2002 14:30:00')\n" + kFields,
           "[2002|02|03|3|05|5|14|14|30|00|0|2|Tuesday|úterý|březen|1015338600]\n"},
          {"order MDY", "#TODATE(D, '5.3.2002', mdy)\n[${D.day}.${D.mon}.${D.year}]",
           "[03.05.2002]\n"},
          {"order YMD", "#TODATE(D, '2002/03/05', YMD)\n[${D.day}.${D.mon}.${D.year}]",
           "[05.03.2002]\n"},
          {"month name first", "#TODATE(D, 'Mar 5 2002')\n[${D.day}.${D.mon}.${D.year}]",
           "[05.03.2002]\n"},
          {"month name second", "#TODATE(D, '5 Mar 2002')\n[${D.day}.${D.mon}.${D.year}]",
           "[05.03.2002]\n"},
          {"two-digit year is 19xx", "#TODATE(D, '1.1.02')\n[${D.year}|${D.year_2}]",
           "[1902|02]\n"},
          {"names in five languages",
           "#TODATE(D, '1.8.2002')\n"
           "[${D.wday.de}|${D.wday.fr}|${D.wday.sp}|${D.mon.de}|${D.mon.fr}|"
           "${D.mon.en}]",
           "[Donnerstag|jeudi|jueves|August|août|August]\n"},
          {"date arithmetic through the symbols",
           "#TODATE(D, '5.3.2002 10:00:00')\n#DEFINE D.day #Compute($D.day, +, 30)\n#TODATE(D)\n"
           "[${D.day}.${D.mon}.${D.year} ${D.hour}|${D.wday.en}]",
           "[04.04.2002 10|Thursday]\n"},
          {"no name reported",
           "#TODATE()\nx",
           "x\n",
           {},
           {},
           "CmdTodate: ERROR Chybný příkaz: #TODATE()"},
          {"DIFFDATE without a name reported",
           "#DIFFDATE()\nx",
           "x\n",
           {},
           {},
           "CmdTodate: ERROR Chybný příkaz: "},
      });
}

// The same time value now reads one hour earlier than in Prague. The date text keeps its wall
// clock instead, so its stored value grows by 3600, from 1015338600 to 1015342200.
TEST_F(DateCmdTest, TimeValueInUtc) {
  SetZone("UTC");
  CheckCases(box_, {
                       {"time value", "#TODATE(D, " + kValue + ")\n" + kFields,
                        "[2002|02|03|3|05|5|13|13|30|07|7|2|Tuesday|úterý|březen|1015338607]\n"},
                       {"date text is local time", "#TODATE(D, '5.3.2002 14:30:00')\n[$D]",
                        "[1015342200]\n"},
                   });
}

// The duration form is computed in UTC, so it reads the same in every time zone.
TEST_F(DateCmdTest, DiffdateInEveryZone) {
  for (const char* zone : {"UTC", "Europe/Prague", "America/New_York"}) {
    SCOPED_TRACE(zone);
    SetZone(zone);
    // 93661 is 3600 + 86400 + 3600 + 60 + 1: the fixed offset, then one of each unit. Weekday
    // symbols print as nothing, because a duration has no weekday.
    CheckCases(
        box_,
        {
            {"one day, hour, minute and second",
             "#DIFFDATE(X, 93661)\n[${X.year}|${X.year_2}|${X.mon}|${X.day}|${X.hour}|${X.min}|"
             "${X.sec}|${X.wday}|${X.wday.en}|$X]",
             "[00|00|00|01|01|01|01|||93661]\n"},
        });
  }
}

// A second #TODATE(D, TODAY) reads the D.* symbols of the first, so it repeats its values.
TEST_F(DateCmdTest, TodayTwice) {
  SetZone("Europe/Prague");
  // The result depends on the clock, so no fixed text can be expected. The pause lets the clock
  // move on between the two calls.
  test::Captured cap = test::RunCase(
      box_, {"today", "#TODATE(D, TODAY)\n[$D]\n#SLEEP 1\n#TODATE(D, TODAY)\n[$D]", ""});
  // Each [$D] prints one line, so the first newline splits the output into the two results, which
  // must be equal.
  size_t nl = cap.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(cap.out.substr(0, nl + 1), cap.out.substr(nl + 1));
  EXPECT_GT(cap.out.size(), 4u);
}

}  // namespace

}  // namespace zr::tmpl
