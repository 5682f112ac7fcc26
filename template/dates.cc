// SPDX-License-Identifier: GPL-3.0-or-later
// #TODATE and #DIFFDATE: time values, date texts, field overrides and the published symbols.
#include "zrtemplate/dates.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>

#include "zrplatform/ascii.h"
#include "zrtemplate/encodings.h"

namespace zr::tmpl {
namespace {

// Turns a starting value into a count of seconds since 1970, applies field overrides and lists the
// symbols to publish. RunDateCommand starts from the current time, a number or a text split by
// ParseDateText. #TODATE goes through the local wall clock and MomentOfWall finds the real moment
// again, while #DIFFDATE runs the same calendar arithmetic without a time zone. Numbers seen by
// templates are 3600 higher than the internal count, so the offset is subtracted on reading and
// added on publishing.
constexpr std::int64_t kTimeValueOffset = 3600;
constexpr std::size_t kMaxDateText = 51;
// Overrides beyond this are clamped, so that the arithmetic below cannot overflow.
constexpr std::int64_t kFieldLimit = std::int64_t{1} << 33;

// Position plus one is the month number. Only the first three letters of a field are compared, so
// "March" and "mar" both give 3.
constexpr const char* kMonthAbbreviations[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Weekday tables fill the first seven names and leave the rest null; they are indexed by wday, 0
// to 6 from Sunday. Month tables are indexed by month minus one.
struct NameTable {
  const char* suffix;
  std::array<const char*, 12> names;
};

constexpr NameTable kWeekdayNames[] = {
    {".wday.cz", {"neděle", "pondělí", "úterý", "středa", "čtvrtek", "pátek", "sobota"}},
    {".wday.en", {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}},
    {".wday.de", {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"}},
    {".wday.fr", {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"}},
    {".wday.sp", {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"}},
};

constexpr NameTable kMonthNames[] = {
    {".mon.cz",
     {"leden", "únor", "březen", "duben", "květen", "červen", "červenec", "srpen", "září", "říjen",
      "listopad", "prosinec"}},
    {".mon.en",
     {"January", "February", "March", "April", "May", "June", "July", "August", "September",
      "October", "November", "December"}},
    {".mon.de",
     {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
      "November", "Dezember"}},
    {".mon.fr",
     {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
      "octobre", "novembre", "décembre"}},
};

// Bytes of non-ASCII characters do not count, so an accented letter ends a field in ParseDateText.
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The runtime library's decimal conversion: optional white space and sign, then digits; stops at
// anything else. Saturates instead of overflowing. *digits tells whether a digit was read.
std::int64_t ReadDecimal(std::string_view s, bool* digits = nullptr) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t value = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    int d = s[i] - '0';
    // Tested before multiplying, so the sum cannot overflow: 922337203685477580 still accepts a 7
    // as its next digit, but an 8 saturates.
    if (value > (INT64_MAX - d) / 10) {
      value = INT64_MAX;
      while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ++i;
      continue;
    }
    value = value * 10 + d;
  }
  if (digits != nullptr) *digits = any;
  return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month formula.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March: 1 March gives 0, 29 February gives 1685 / 5 + 28 = 365.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number this count gives 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year, mon, day, hour, min, sec, wday;
};

// Rounds down where C++ rounds towards zero. For t = -1 the day must be -1 with 86399 seconds
// left, that is 23:59:59 on 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The calendar fields of a count of seconds since 1970 read as UTC.
Civil CivilFromSeconds(std::int64_t t) {
  std::int64_t days = FloorDiv(t, 86400);
  std::int64_t rest = t - days * 86400;
  Civil c{};
  c.hour = rest / 3600;
  c.min = rest / 60 % 60;
  c.sec = rest % 60;
  // The remainder can be as low as -6, so 11 (4 for Thursday plus 7) keeps the sum positive;
  // Sunday is 0.
  c.wday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days so that the last day of the era stays in year 399: (146096
  // - 100 + 4 - 1) / 365 = 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March: day 306 gives 10, which is January, and the day of the month comes
  // out as 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.mon = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.mon <= 2);
  return c;
}

// Wall-clock fields, possibly out of range, as seconds since 1970 read as UTC (normalised the
// way mktime carries: second 60 is the next minute, month 13 January of the next year).
std::int64_t SecondsFromFields(const DateFields& f) {
  // Month 14 becomes February of the next year and month 0 December of the year before.
  std::int64_t year = f.year + FloorDiv(f.mon - 1, 12);
  std::int64_t mon = f.mon - 1 - FloorDiv(f.mon - 1, 12) * 12 + 1;
  // The day is added to the first of the month, so day 0 is the last day of the previous month and
  // 32 January is 1 February.
  std::int64_t days = DaysFromCivil(year, mon, 1) + f.day - 1;
  return days * 86400 + f.hour * 3600 + f.min * 60 + f.sec;
}

// Local time of t: its wall clock as seconds read as UTC, its offset and daylight-saving flag.
struct Local {
  std::int64_t wall;
  long offset;
  int isdst;
};

bool LocalTime(std::int64_t t, Local* out) {
  // Half the range leaves room for adding the zone offset. Dates whose year does not fit struct tm
  // are refused by localtime_r below.
  if (t < INT64_MIN / 2 || t > INT64_MAX / 2) return false;
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return false;
  out->offset = tm.tm_gmtoff;
  out->isdst = tm.tm_isdst;
  out->wall = t + tm.tm_gmtoff;
  return true;
}

// The moment whose local wall clock is wall. An hour that occurs twice is resolved by isdst; an
// hour skipped by a change to summer time counts with the offset before the change (as mktime
// does: 02:30 becomes 03:30).
bool MomentOfWall(std::int64_t wall, int isdst, std::int64_t* t) {
  // The offsets in force a day before, around and a day after the wall time are the candidates, so
  // a clock change near it shows up as two different offsets.
  Local before, at, after;
  if (!LocalTime(wall - 86400, &before) || !LocalTime(wall, &at) ||
      !LocalTime(wall + 86400, &after)) {
    return false;
  }
  bool found = false;
  for (long offset : {before.offset, at.offset, after.offset}) {
    Local check;
    // A candidate counts only if converting it back shows the same wall clock.
    if (!LocalTime(wall - offset, &check) || check.wall != wall) continue;
    // The first match stands unless a later one has the wanted flag. In autumn 02:30 can match
    // with both 7200 and 3600; isdst 0 picks 3600.
    if (!found || check.isdst == isdst) *t = wall - offset;
    found = true;
    if (check.isdst == isdst) break;
  }
  if (!found) *t = wall - before.offset;
  return true;
}

// The format must hold exactly one conversion, for a long long.
std::string Format(const char* format, std::int64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, static_cast<long long>(value));
  return buffer;
}

}  // namespace

// Splits a text into up to six fields, taken as day, month, year, hour, minute and second after
// reordering; fields not given are 0.
DateFields ParseDateText(std::string_view text, std::string_view order) {
  std::string_view s = text.substr(0, Utf8CharStart(text, kMaxDateText));
  std::array<std::int64_t, 6> fields{};
  std::size_t count = 0;
  int last_month_field = -1;
  for (std::size_t pos = 0; count < fields.size() && pos < s.size();) {
    std::size_t start = pos;
    while (pos < s.size() && IsAsciiAlnum(s[pos])) ++pos;
    std::string_view field = s.substr(start, pos - start);
    if (!field.empty() && !(field[0] >= '0' && field[0] <= '9')) {
      std::int64_t month = 0;
      // A word that is too short or unknown gives month 0, which SecondsFromFields carries to
      // December of the year before.
      for (int m = 0; m < 12 && field.size() >= 3; ++m) {
        if (EqualsAsciiNoCase(field.substr(0, 3), kMonthAbbreviations[m])) month = m + 1;
      }
      fields[count] = month;
      last_month_field = static_cast<int>(count);
    } else {
      fields[count] = std::min(ReadDecimal(field), kFieldLimit);
    }
    ++count;
    // Two separators in a row therefore enclose an empty field that counts as 0: "1..2024" has
    // month 0.
    if (pos < s.size()) {  // exactly one character (a whole UTF-8 character) separates fields
      char32_t c;
      std::size_t len = DecodeUtf8(s, pos, &c);
      pos += len == 0 ? 1 : len;
    }
  }
  // A month name settles the order by itself and the order parameter is ignored: "Jan 5 2024" is
  // read as 1, 5, 2024 and swapped to day 5, month 1.
  if (last_month_field == 0) {
    std::swap(fields[0], fields[1]);
  } else if (last_month_field < 0) {
    // "2024-03-05" with YMD is read as 2024, 3, 5 and swapped to 5, 3, 2024. Any order other than
    // these two means day, month, year.
    if (EqualsAsciiNoCase(order, "YMD")) {
      std::swap(fields[0], fields[2]);
    } else if (EqualsAsciiNoCase(order, "MDY")) {
      std::swap(fields[0], fields[1]);
    }
  }
  DateFields f;
  f.day = fields[0];
  f.mon = fields[1];
  // 99 becomes 1999, and a missing year becomes 1900.
  f.year = fields[2] < 100 ? fields[2] + 1900 : fields[2];
  f.hour = fields[3];
  f.min = fields[4];
  f.sec = fields[5];
  return f;
}

int RunDateCommand(DateCommand command, std::string_view name,
                   std::optional<std::string_view> value, std::string_view order, std::int64_t now,
                   const DateSymbolReader& read, std::vector<DateSymbol>* out) {
  out->clear();
  if (name.empty()) return kDateNoName;
  const bool diff = command == DateCommand::kDiffDate;
  const std::string prefix(name);

  // The starting time and whether the symbols may override its fields.
  std::int64_t t = now;
  bool override_fields = true;
  std::optional<DateFields> text_fields;
  if (value && !value->empty()) {
    bool digits = false;
    std::int64_t v = ReadDecimal(*value, &digits);
    if (EqualsAsciiNoCase(*value, "TODAY")) {
      // For durations an explicit start is final; for #TODATE the symbols may still change its
      // fields.
      override_fields = !diff;
    } else if (digits && v >= kTimeValueOffset) {
      // Only a leading number of at least 3600 is a time value. "2024-03-05" reads as 2024 and so
      // goes to ParseDateText.
      t = v - kTimeValueOffset;
      override_fields = !diff;
    } else {
      text_fields = ParseDateText(*value, order);
    }
  }

  // Fields of the starting time: local wall clock for #TODATE, UTC for durations.
  Local start{};
  if (diff) {
    start = Local{t, 0, 0};
  } else if (!LocalTime(t, &start)) {
    return kDateOutOfRange;
  }

  if (override_fields) {
    Civil c = CivilFromSeconds(start.wall);
    DateFields f{c.year, c.mon, c.day, c.hour, c.min, c.sec};
    if (text_fields) {
      // A date text sets all six fields, so the symbols are not read.
      f = *text_fields;
    } else {
      auto take = [&](const char* suffix, std::int64_t* field) {
        std::string v = read(prefix + suffix);
        // An unset or empty symbol keeps the field of the starting time. The clamp holds the value
        // within the limits SecondsFromFields can multiply.
        if (!v.empty()) *field = std::clamp(ReadDecimal(v), -kFieldLimit, kFieldLimit);
      };
      take(".sec", &f.sec);
      take(".min", &f.min);
      take(".hour", &f.hour);
      take(".day", &f.day);
      take(".mon", &f.mon);
      take(".year", &f.year);
    }
    std::int64_t wall = SecondsFromFields(f);
    if (diff) {
      t = wall;
    } else if (!MomentOfWall(wall, start.isdst, &t)) {
      return kDateOutOfRange;
    }
  }

  // The fields are worked out again from t, because overrides may have carried into other fields
  // or hit a skipped hour.
  std::int64_t wall = t;
  if (!diff) {
    Local local;
    if (!LocalTime(t, &local)) return kDateOutOfRange;
    wall = local.wall;
  }
  const Civil c = CivilFromSeconds(wall);
  if (c.year < INT_MIN + 1970 || c.year > INT_MAX) return kDateOutOfRange;
  // A duration counts from zero: 90000 seconds read as 1970-01-02 01:00 and give day 1, month 0,
  // year 0, hour 1.
  const std::int64_t day = diff ? c.day - 1 : c.day;
  const std::int64_t mon = diff ? c.mon - 1 : c.mon;
  const std::int64_t year = diff ? c.year - 1970 : c.year;

  auto add = [&](const char* suffix, std::string v) {
    out->push_back({prefix + suffix, std::move(v)});
  };
  add(".sec", Format("%02lld", c.sec));
  add(".sec_1", Format("%lld", c.sec));
  add(".min", Format("%02lld", c.min));
  add(".min_1", Format("%lld", c.min));
  add(".hour", Format("%02lld", c.hour));
  add(".hour_1", Format("%lld", c.hour));
  add(".day", Format("%02lld", day));
  add(".day_1", Format("%lld", day));
  add(".mon", Format("%02lld", mon));
  add(".mon_1", Format("%lld", mon));
  add(".year", Format("%02lld", year));
  add(".year_2", Format("%02lld", year % 100));
  // A duration has no weekday or month name; the empty values make RunDate clear those symbols.
  add(".wday", diff ? std::string() : Format("%lld", c.wday));
  for (const NameTable& table : kWeekdayNames) add(table.suffix, diff ? "" : table.names[c.wday]);
  for (const NameTable& table : kMonthNames) add(table.suffix, diff ? "" : table.names[c.mon - 1]);
  // The bare name receives the time value, which a later command can take as its starting value.
  add("", Format("%lld", t + kTimeValueOffset));
  return kDateOk;
}

}  // namespace zr::tmpl
