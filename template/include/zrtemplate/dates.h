// SPDX-License-Identifier: GPL-3.0-or-later
// Date and time commands of the template engine: the logic of #TODATE and #DIFFDATE.
//
// A time value is the number of seconds since 1970-01-01 00:00:00 UTC plus 3600, as decimal
// text. #TODATE publishes the calendar fields of a moment in local time; #DIFFDATE reads a time
// value as a duration and publishes its fields computed in UTC, so durations are exact in every
// time zone. Weekday and month names are UTF-8, in Czech, English, German, French and Spanish.
//
// Pure logic: the engine passes the command's parameters, the current time and a reader for
// the symbols the command may override from, and defines the symbols this returns. Time zones
// come from the process's TZ through localtime_r; nothing here calls setlocale or tzset, so any
// thread may call it. Results are owned by the caller.
#ifndef ZRTEMPLATE_DATES_H_
#define ZRTEMPLATE_DATES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::tmpl {

enum class DateCommand { kToDate, kDiffDate };

// Calendar fields of a parsed date text: month 1-12, full year.
struct DateFields {
  std::int64_t year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// One symbol the command defines; an empty value sets the symbol to none.
struct DateSymbol {
  std::string name;
  std::string value;
};

// Reads the value of a symbol ("" when unset).
using DateSymbolReader = std::function<std::string(std::string_view name)>;

// Status results of RunDateCommand.
inline constexpr int kDateOk = 0;
inline constexpr int kDateNoName = -1;      // NAME missing or empty: report, define nothing
inline constexpr int kDateOutOfRange = -2;  // the fields name no representable moment

// Parses a date text (at most its first 51 bytes): up to 6 fields, each a run of ASCII letters
// and digits followed by exactly one skipped character; a field starting with a letter is a month
// name (its first three letters against JAN ... DEC, else 0); a month name in the first field
// swaps the first two fields, otherwise, with no month name, order "YMD" swaps fields 1 and 3 and
// "MDY" fields 1 and 2 (ignoring case; anything else is day, month, year). Then day, month, year,
// hour, minute, second; missing fields are 0, a year below 100 gets 1900 added.
DateFields ParseDateText(std::string_view text, std::string_view order);

// Runs #TODATE or #DIFFDATE(name, value, order). value absent or empty means now; "TODAY"
// (any case) means now; a decimal number above 3600 (or 3600) is a time value; anything else is a
// date text. For #TODATE always, and for #DIFFDATE after now or a date text, the fields are then
// overridden by the set symbols name.sec, .min, .hour, .day, .mon (1-12) and .year (read through
// read) and normalised (day 32 of January is 1 February) keeping the wall-clock time, the
// daylight-saving flag of the starting time deciding only an hour that occurs twice. now is the
// current time in seconds since 1970 UTC. On kDateOk *out holds the symbols to define, in order;
// on failure *out is empty.
[[nodiscard]] int RunDateCommand(DateCommand command, std::string_view name,
                                 std::optional<std::string_view> value, std::string_view order,
                                 std::int64_t now, const DateSymbolReader& read,
                                 std::vector<DateSymbol>* out);

}  // namespace zr::tmpl

#endif  // ZRTEMPLATE_DATES_H_
