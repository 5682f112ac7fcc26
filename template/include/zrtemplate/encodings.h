// SPDX-License-Identifier: GPL-3.0-or-later
// Text encodings of the template engine: HTML escaping, the URL form, backslash escapes, the
// letter-case pairs, UTF-8 helpers for byte cuts, and the process-wide sort locale.
//
// Texts are UTF-8 bytes. Byte rules stay byte rules, with one mend: a cut never splits a UTF-8
// character (Utf8CharStart). The letter-case pairs are the Windows-1250 pairs applied to the same
// letters written in UTF-8, plus ASCII; all other characters keep their case.
//
// Everything except the sort locale is pure and may be called from any thread. The sort locale
// is one process-wide object (a newlocale() locale), replaced as a whole by SetSortOrder; readers
// take a snapshot (CurrentSortLocale) that stays valid while they hold it, so any thread may sort
// while another changes the order. Nothing here calls setlocale.
#ifndef ZRTEMPLATE_ENCODINGS_H_
#define ZRTEMPLATE_ENCODINGS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zr::tmpl {

// ---- UTF-8 ----

// Decodes the UTF-8 character at text[pos] into *c. Returns its length in bytes (1 to 4), or 0
// when the bytes there are not a valid, shortest-form UTF-8 character (or pos is at the end).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* c);

// Appends the UTF-8 form of c (U+FFFD for a value that is no character) to *out.
void AppendUtf8(char32_t c, std::string* out);

// Moves a cut position to the start of the UTF-8 character it falls into: when pos is inside a
// valid multi-byte character, returns the position of its first byte, else pos (clamped to the
// text's size). A stray continuation byte counts as a character of its own.
std::size_t Utf8CharStart(std::string_view text, std::size_t pos);

// The bytes [begin, end) of text with both cuts moved by Utf8CharStart; empty when end <= begin.
std::string_view Utf8Cut(std::string_view text, std::size_t begin, std::size_t end);

// ---- Escapes and forms ----

// HTML escaping (TranslateForHTML): with all, "#" "$" "<" ">" "&" and the double quote become
// "&#35;" "&#36;" "&lt;" "&gt;" "&amp;" "&quot;"; without, only the last four. An "&" that starts
// "&nbsp", "&amp", "&lt" or "&gt" is copied unchanged. All other bytes are copied.
std::string TranslateForHTML(std::string_view text, bool all);

// URL form ("%u"): ASCII letters and digits stay; every other byte becomes "%" and two
// upper-case hexadecimal digits ("a b" -> "a%20b"; "č" -> "%C4%8D").
std::string UrlForm(std::string_view text);

// Backslash escapes (TranslateBackslash): "\\" a backslash, "\t" tab, "\n" line feed,
// "\b" backspace, "\v" vertical tab; a backslash before any other character is dropped and the
// character kept (a whole UTF-8 character); a backslash at the very end is dropped.
std::string TranslateBackslash(std::string_view text);

// ---- Letter case ----

// Changes letters in place by the case pairs (ASCII and the Windows-1250 letters in UTF-8:
// "žluť" <-> "ŽLUŤ"). Every pair has the same UTF-8 length, so the size never changes. Bytes
// that are not valid UTF-8 and characters outside the pairs are left alone.
void ToLowerInPlace(std::string& text);
void ToUpperInPlace(std::string& text);

// Whether two texts are equal ignoring letter case by the same pairs ("ŽLUŤ" equals "žluť").
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// ---- Sort locale ----

// One collation and character-class locale. Immutable once made.
class SortLocale {
 public:
  ~SortLocale();
  SortLocale(const SortLocale&) = delete;
  SortLocale& operator=(const SortLocale&) = delete;

  // The locale's name as the system knows it ("cs_CZ.UTF-8"); what GetSortorder returns.
  const std::string& name() const { return name_; }

  // strcoll_l-style comparison of two UTF-8 texts: negative, 0 or positive. Texts holding a
  // zero byte compare up to it.
  int Compare(std::string_view a, std::string_view b) const;

  // Character classes of the engine under this locale, for one character.
  bool IsAlpha(char32_t c) const;
  bool IsSpace(char32_t c) const;

  // Makes a locale from a name as a template writes it: a Windows name (".1250", ".ACP",
  // "Czech", "czech_czech republic.1250") maps to an installed UTF-8 locale; a POSIX name
  // ("cs_CZ", "cs_CZ.UTF-8", "C") is taken as it is, preferring its UTF-8 form. Returns nullptr
  // when no such locale is installed.
  static std::shared_ptr<const SortLocale> Make(std::string_view name);

 private:
  struct Handle;
  SortLocale(std::unique_ptr<Handle> handle, std::string name);
  std::unique_ptr<Handle> handle_;
  std::string name_;
};

// The process-wide sort locale. Before any SetSortOrder it is the system's (".ACP": the
// environment's collation locale when it is UTF-8, else C.UTF-8). Never null.
std::shared_ptr<const SortLocale> CurrentSortLocale();

// #SETSORTORDER: replaces the process-wide sort locale. Returns 0, or -1 when the name names no
// installed locale (the current one stays).
[[nodiscard]] int SetSortOrder(std::string_view name);

// What GlobalDataInit does: the system's locale (".ACP"), or ".1250" when that is refused.
void InitSortOrder();

// Collation of two texts under the current sort locale (a snapshot per call; for many
// comparisons take CurrentSortLocale() once).
int SortCompare(std::string_view a, std::string_view b);

}  // namespace zr::tmpl

#endif  // ZRTEMPLATE_ENCODINGS_H_
