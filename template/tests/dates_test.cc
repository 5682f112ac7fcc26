// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of #TODATE and #DIFFDATE logic under fixed time zones.
#include "zrtemplate/dates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>

namespace zr::tmpl {
namespace {

// 2002-03-05 14:30:07 in Prague (CET, UTC+1), a Tuesday.
constexpr std::int64_t kPragueMoment = 1015335007;
// The two moments lie on either side of the change to winter time. Passed as now, they decide
// which of two possible readings an ambiguous local time gets.
constexpr std::int64_t kSummerNow = 1025524800;  // 2002-07-01 12:00 UTC
constexpr std::int64_t kWinterNow = 1038744000;  // 2002-12-01 12:00 UTC

// Sets TZ for one test and restores it after (TZ is process-wide; tests run on one thread).
class DateTest : public testing::Test {
 protected:
  void TearDown() override {
    // saved_ is filled by SetZone, so every test on this fixture has to call SetZone before it
    // ends. An empty saved_ then means that TZ was not set.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetZone(const char* zone) {
    // Only the first call saves TZ. A test that loops over zones calls this repeatedly, and a
    // later call would save the test's own zone instead of the original one.
    if (!saved_set_) {
      const char* old = getenv("TZ");
      if (old != nullptr) saved_ = std::string(old);
      saved_set_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }

  // Runs the command with symbols_ as the symbol table and stores what it defines there.
  int Run(DateCommand command, std::optional<std::string_view> value, std::string_view order = "",
          std::int64_t now = kPragueMoment, std::string_view name = "D") {
    // The results are collected apart from symbols_, so the lookups made during the command see
    // only the values from before it.
    std::vector<DateSymbol> out;
    int rc = RunDateCommand(
        command, name, value, order, now,
        [&](std::string_view n) {
          // A symbol that is not in the table reads as an empty string, which the command takes as
          // no override for that field.
          auto it = symbols_.find(std::string(n));
          return it == symbols_.end() ? std::string() : it->second;
        },
        &out);
    // Results stay in symbols_ for the next Run, as they would on a page. A test that needs a
    // fresh start clears the map first.
    for (auto& s : out) symbols_[s.name] = s.value;
    defined_ = out.size();
    return rc;
  }
  // operator[] adds an empty entry for each missing name, so compare symbols_ as a whole before
  // calling this, not after.
  std::string Date() {
    return symbols_["D.year"] + "-" + symbols_["D.mon"] + "-" + symbols_["D.day"] + " " +
           symbols_["D.hour"] + ":" + symbols_["D.min"] + ":" + symbols_["D.sec"];
  }

  std::map<std::string, std::string> symbols_;
  // Number of symbols the last Run produced, counted before the map merges equal names.
  std::size_t defined_ = 0;

 private:
  std::optional<std::string> saved_;
  // Kept apart from saved_, because an empty saved_ can also mean that TZ was looked up and found
  // unset.
  bool saved_set_ = false;
};

// The moment 1015335007 is stored in D with 3600 added, giving 1015338607.
TEST_F(DateTest, TodayPublishesEverySymbol) {
  SetZone("Europe/Prague");
  ASSERT_EQ(Run(DateCommand::kToDate, "TODAY"), kDateOk);
  const std::map<std::string, std::string> want = {
      {"D.year", "2002"},        {"D.year_2", "02"},     {"D.mon", "03"},
      {"D.mon_1", "3"},          {"D.day", "05"},        {"D.day_1", "5"},
      {"D.hour", "14"},          {"D.hour_1", "14"},     {"D.min", "30"},
      {"D.min_1", "30"},         {"D.sec", "07"},        {"D.sec_1", "7"},
      {"D.wday", "2"},           {"D.wday.cz", "úterý"}, {"D.wday.en", "Tuesday"},
      {"D.wday.de", "Dienstag"}, {"D.wday.fr", "mardi"}, {"D.wday.sp", "martes"},
      {"D.mon.cz", "březen"},    {"D.mon.en", "March"},  {"D.mon.de", "März"},
      {"D.mon.fr", "mars"},      {"D", "1015338607"},
  };
  // Comparing the whole map also fails on a symbol that is not expected; weekdays have a Spanish
  // name here, months have none.
  EXPECT_EQ(symbols_, want);
  // A name defined twice would collapse into one map entry and pass the comparison above, but it
  // would raise this count.
  EXPECT_EQ(defined_, want.size());

  // A second call at another moment keeps the fields: the D.* symbols override them.
  ASSERT_EQ(Run(DateCommand::kToDate, "today", "", kPragueMoment + 5000), kDateOk);
  // Without the override the clock would read 15:53:27, 5000 seconds later. D is computed from the
  // overridden fields, so it stays the same too.
  EXPECT_EQ(symbols_, want);
}

TEST_F(DateTest, SameMomentInUtc) {
  SetZone("UTC");
  ASSERT_EQ(Run(DateCommand::kToDate, std::nullopt), kDateOk);
  EXPECT_EQ(Date(), "2002-03-05 13:30:07");
  EXPECT_EQ(symbols_["D"], "1015338607");
  symbols_.clear();
  // With now set to 0, the expected date can only come from the value itself.
  ASSERT_EQ(Run(DateCommand::kToDate, "1015338607", "", 0), kDateOk);
  EXPECT_EQ(Date(), "2002-03-05 13:30:07");
}

// A time value is the moment in seconds plus 3600, so 3601 is one second after the epoch, or
// 01:00:01 in Prague. 3600 is the smallest number read this way. Blanks before the number and
// letters after it are ignored.
TEST_F(DateTest, TimeValues) {
  SetZone("Europe/Prague");
  struct Case {
    const char* value;
    const char* date;
    const char* stored;
  };
  const Case cases[] = {
      {"1015338607", "2002-03-05 14:30:07", "1015338607"},
      {"  1015338607xyz", "2002-03-05 14:30:07", "1015338607"},
      {"3601", "1970-01-01 01:00:01", "3601"},
      {"3600", "1970-01-01 01:00:00", "3600"},
      // Below 3600 the value is a date text: day 3599 of month 0 of 1900.
      {"3599", "1909-10-08 00:00:00", nullptr},
      {"1025528400", "2002-07-01 14:00:00", "1025528400"},  // summer time, UTC+2
  };
  for (const Case& c : cases) {
    symbols_.clear();
    ASSERT_EQ(Run(DateCommand::kToDate, c.value), kDateOk) << c.value;
    EXPECT_EQ(Date(), c.date) << c.value;
    // A null stored value marks a case where only the date is checked.
    if (c.stored != nullptr) {
      EXPECT_EQ(symbols_["D"], c.stored) << c.value;
    }
  }
}

// Fields out of range carry over: 25:61:61 adds up to 26:02:01, hence 02:02:01 on the next day,
// and 31 February 2002 becomes 3 March. In "5. 3. 2002" the minute 2002 is 33 hours 22 minutes,
// counted from 5 December 1902, which gives 6 December 09:22.
TEST_F(DateTest, DateTexts) {
  SetZone("Europe/Prague");
  struct Case {
    const char* text;
    const char* order;
    const char* date;
  };
  const Case cases[] = {
      {"5.3.2002 14:30:00", "DMY", "2002-03-05 14:30:00"},
      {"5.3.2002 14:30:00", "", "2002-03-05 14:30:00"},
      {"5.3.2002 14:30:00", "mdy", "2002-05-03 14:30:00"},
      {"2002/03/05", "YMD", "2002-03-05 00:00:00"},
      {"Mar 5 2002", "", "2002-03-05 00:00:00"},
      {"5 Mar 2002", "YMD", "2002-03-05 00:00:00"},  // a month name makes order irrelevant
      {"march 5 2002", "", "2002-03-05 00:00:00"},
      {"5 Xyz 2002", "", "2001-12-05 00:00:00"},  // no such month: month 0, December before
      {"5.3.02", "", "1902-03-05 00:00:00"},
      // An empty second field: day 5, month 0, year 3, hour 0, minute 2002.
      {"5. 3. 2002", "", "1902-12-06 09:22:00"},
      {"31.2.2002", "", "2002-03-03 00:00:00"},
      {"5.3.2002 25:61:61", "", "2002-03-06 02:02:01"},
      {"5.3.2002 14:30:00 and more", "", "2002-03-05 14:30:00"},
  };
  for (const Case& c : cases) {
    symbols_.clear();
    ASSERT_EQ(Run(DateCommand::kToDate, c.text, c.order), kDateOk) << c.text;
    EXPECT_EQ(Date(), c.date) << c.text << " " << c.order;
  }
  // The text decides every field, whatever D.* held before.
  symbols_ = {{"D.day", "20"}, {"D.hour", "9"}};
  // The text has no time, so the hour becomes 0 and does not fall back to the 9 held in D.hour.
  ASSERT_EQ(Run(DateCommand::kToDate, "5.3.2002"), kDateOk);
  EXPECT_EQ(Date(), "2002-03-05 00:00:00");
}

TEST(ParseDateText, OnlyTheFirst51BytesCount) {
  // 48 zeros and "12." fill the 51 bytes. The day still reads as 12, while "3.4" is cut off,
  // leaving month 0 and year 0, which becomes 1900.
  std::string text = std::string(48, '0') + "12.3.4";
  DateFields f = ParseDateText(text, "");
  EXPECT_EQ(f.day, 12);
  EXPECT_EQ(f.mon, 0);
  EXPECT_EQ(f.year, 1900);
  // The same date without the zeros fits, so month and year are read; year 4 becomes 1904.
  f = ParseDateText("12.3.4", "");
  EXPECT_EQ(f.mon, 3);
  EXPECT_EQ(f.year, 1904);
  // Six fields at most; a UTF-8 separator is one character.
  f = ParseDateText("1–2–2003 4:5:6:7", "");
  EXPECT_EQ(f.day, 1);
  // If each byte of the dash counted as a separator, empty fields would follow the day and the
  // month would not be 2.
  EXPECT_EQ(f.mon, 2);
  EXPECT_EQ(f.year, 2003);
  // The sixth field is the seconds; the 7 after it is dropped.
  EXPECT_EQ(f.sec, 6);
}

// The D.* symbols are set before the call and replace the matching fields of TODAY, 2002-03-05
// 14:30:07. The sum is then normalised: day 35 of March is 4 April, day 0 is 28 February, and hour
// -1 is 23 on the day before.
TEST_F(DateTest, FieldOverrideAndNormalisation) {
  SetZone("Europe/Prague");
  struct Case {
    std::map<std::string, std::string> set;
    const char* date;
  };
  const Case cases[] = {
      // 30 days later crosses into summer time: the wall clock stays 14:30:07.
      {{{"D.day", "35"}}, "2002-04-04 14:30:07"},
      {{{"D.mon", "13"}}, "2003-01-05 14:30:07"},
      {{{"D.mon", "1"}, {"D.day", "32"}}, "2002-02-01 14:30:07"},
      {{{"D.day", "0"}}, "2002-02-28 14:30:07"},
      {{{"D.hour", "-1"}}, "2002-03-04 23:30:07"},
      {{{"D.year", "2004"}, {"D.mon", "2"}, {"D.day", "29"}}, "2004-02-29 14:30:07"},
      {{{"D.sec", "abc"}}, "2002-03-05 14:30:00"},  // read as a number: 0
      {{{"D.min", "12abc"}}, "2002-03-05 14:12:07"},
      // Hours that do not exist are moved forward, as mktime does.
      {{{"D.day", "31"}, {"D.hour", "2"}}, "2002-03-31 03:30:07"},
  };
  for (const Case& c : cases) {
    // The assignment replaces the whole table, so fields published by the previous case cannot act
    // as overrides in this one.
    symbols_ = c.set;
    ASSERT_EQ(Run(DateCommand::kToDate, "TODAY"), kDateOk);
    EXPECT_EQ(Date(), c.date) << c.set.begin()->first << "=" << c.set.begin()->second;
  }
  // Without a value the override applies to now.
  symbols_ = {{"D.day", "6"}};
  ASSERT_EQ(Run(DateCommand::kToDate, std::nullopt), kDateOk);
  EXPECT_EQ(Date(), "2002-03-06 14:30:07");
  // The weekday is worked out from the resulting date, not from now, which was a Tuesday.
  EXPECT_EQ(symbols_["D.wday.en"], "Wednesday");
}

TEST_F(DateTest, TwiceOccurringHourFollowsTheStartingTime) {
  SetZone("Europe/Prague");
  // 2002-10-27 02:30 happens in summer time (00:30 UTC) and again in winter time (01:30 UTC).
  ASSERT_EQ(Run(DateCommand::kToDate, "27.10.2002 2:30", "", kSummerNow), kDateOk);
  // With now in summer time the first 02:30 is taken, 00:30 UTC. The expected value is that moment
  // plus the 3600 of every stored time value.
  EXPECT_EQ(symbols_["D"], std::to_string(1035678600 + 3600));
  symbols_.clear();
  ASSERT_EQ(Run(DateCommand::kToDate, "27.10.2002 2:30", "", kWinterNow), kDateOk);
  // With now in winter time the same text means the second 02:30, exactly 3600 seconds later,
  // though the wall clock below reads the same.
  EXPECT_EQ(symbols_["D"], std::to_string(1035682200 + 3600));
  EXPECT_EQ(Date(), "2002-10-27 02:30:00");
}

TEST_F(DateTest, NamesInAllLanguages) {
  SetZone("UTC");
  // 2002-08-03 was a Saturday.
  ASSERT_EQ(Run(DateCommand::kToDate, "3.8.2002"), kDateOk);
  EXPECT_EQ(symbols_["D.wday"], "6");
  EXPECT_EQ(symbols_["D.wday.cz"], "sobota");
  EXPECT_EQ(symbols_["D.wday.sp"], "sábado");
  EXPECT_EQ(symbols_["D.mon.cz"], "srpen");
  EXPECT_EQ(symbols_["D.mon.fr"], "août");
  EXPECT_EQ(symbols_["D.mon.de"], "August");
  // 1 January 2006 was a Sunday and 1 December 2006 a Friday, so the first and last months are
  // covered as well. No clearing is needed, since a date text sets every field.
  ASSERT_EQ(Run(DateCommand::kToDate, "1.1.2006"), kDateOk);
  EXPECT_EQ(symbols_["D.wday.cz"], "neděle");
  EXPECT_EQ(symbols_["D.mon.cz"], "leden");
  ASSERT_EQ(Run(DateCommand::kToDate, "1.12.2006"), kDateOk);
  EXPECT_EQ(symbols_["D.mon.fr"], "décembre");
  EXPECT_EQ(symbols_["D.wday.fr"], "vendredi");
}

TEST_F(DateTest, DurationsAreExactInEveryZone) {
  // The zones lie at, east and west of UTC, and Kolkata is off by a half hour, so any use of local
  // time would change the fields.
  for (const char* zone : {"UTC", "Europe/Prague", "America/New_York", "Asia/Kolkata"}) {
    SetZone(zone);
    symbols_.clear();
    ASSERT_EQ(Run(DateCommand::kDiffDate, "93661", "", kSummerNow, "X"), kDateOk) << zone;
    // Without the 3600 offset, 93661 is 90061 seconds: one day, hour, minute and second. Day,
    // month and year count from 0 here. Weekday and month names are still defined, but empty, so
    // no names from an earlier command remain.
    const std::map<std::string, std::string> want = {
        {"X.sec", "01"},   {"X.sec_1", "1"},  {"X.min", "01"},   {"X.min_1", "1"},
        {"X.hour", "01"},  {"X.hour_1", "1"}, {"X.day", "01"},   {"X.day_1", "1"},
        {"X.mon", "00"},   {"X.mon_1", "0"},  {"X.year", "00"},  {"X.year_2", "00"},
        {"X.wday", ""},    {"X.wday.cz", ""}, {"X.wday.en", ""}, {"X.wday.de", ""},
        {"X.wday.fr", ""}, {"X.wday.sp", ""}, {"X.mon.cz", ""},  {"X.mon.en", ""},
        {"X.mon.de", ""},  {"X.mon.fr", ""},  {"X", "93661"},
    };
    EXPECT_EQ(symbols_, want) << zone;

    // A numeric value is not overridden by X.* symbols; a date text makes a duration too.
    symbols_["X.hour"] = "7";
    ASSERT_EQ(Run(DateCommand::kDiffDate, "93661", "", kSummerNow, "X"), kDateOk);
    EXPECT_EQ(symbols_["X.hour"], "01") << zone;
    // Read as UTC, the text is 90061 seconds after 1970-01-01, and the stored value adds 3600. In
    // local time the result would differ by zone.
    ASSERT_EQ(Run(DateCommand::kDiffDate, "2.1.70 1:1:1", "", kSummerNow, "X"), kDateOk);
    EXPECT_EQ(symbols_["X"], "93661") << zone;
    // 400 days, 3 hours: the months and years of a duration count from 1970-01-01.
    ASSERT_EQ(Run(DateCommand::kDiffDate, std::to_string(400 * 86400 + 3 * 3600 + 3600), "",
                  kSummerNow, "X"),
              kDateOk);
    // 400 days after 1970-01-01 is 5 February 1971: 365 days make the year and 35 more reach that
    // day. Less the starting year, month and day, this leaves 1, 1 and 4.
    EXPECT_EQ(symbols_["X.year"], "01");
    EXPECT_EQ(symbols_["X.mon"], "01");
    EXPECT_EQ(symbols_["X.day"], "04");
    EXPECT_EQ(symbols_["X.hour"], "03");
  }
}

TEST_F(DateTest, Failures) {
  SetZone("UTC");
  // These calls bypass Run so that the output vector can be inspected. The stale entry shows that
  // a failing command empties the vector instead of leaving old results in it.
  std::vector<DateSymbol> out = {{"stale", "x"}};
  auto none = [](std::string_view) { return std::string(); };
  EXPECT_EQ(RunDateCommand(DateCommand::kToDate, "", "TODAY", "", kPragueMoment, none, &out),
            kDateNoName);
  EXPECT_TRUE(out.empty());
  // Only the year is overridden, with a number far too large for a date, so the failure comes from
  // a symbol and not from the value.
  auto huge = [](std::string_view n) {
    return n == "D.year" ? std::string("99999999999999") : std::string();
  };
  EXPECT_EQ(RunDateCommand(DateCommand::kToDate, "D", "TODAY", "", kPragueMoment, huge, &out),
            kDateOutOfRange);
  EXPECT_TRUE(out.empty());
  // The value has 21 digits and does not fit in 64 bits; it has to be reported, not wrapped or cut
  // to some other date.
  EXPECT_EQ(RunDateCommand(DateCommand::kToDate, "D", "999999999999999999999", "", kPragueMoment,
                           none, &out),
            kDateOutOfRange);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(RunDateCommand(DateCommand::kDiffDate, "X", "999999999999999999999", "", kPragueMoment,
                           none, &out),
            kDateOutOfRange);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zr::tmpl
