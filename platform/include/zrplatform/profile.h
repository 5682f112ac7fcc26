// SPDX-License-Identifier: GPL-3.0-or-later
// Private-profile (INI) files: "zrsrv.cfg", "zrares.lst" and any file that templates name.
//
// File format, as read here:
//   - Lines end with LF or CR LF. A section line is "[name]" (blanks around the brackets and the
//     name ignored; without "]" the name runs to the end of the line). A key line is
//     "key = value"; blanks and tabs around key and value are trimmed, and a value enclosed in
//     matching double or single quotes loses them. Everything after "=" belongs to the value (there
//     are no comments at the end of a line). A UTF-8 byte-order mark at the start is skipped.
//   - Lines whose first non-blank character is ";" are comments. Blank lines, lines without "=",
//     lines with an empty key and key lines before the first section are ignored by reads and kept
//     by writes. A NUL byte ends the readable part of its line.
//   - Section and key names match without regard to ASCII letter case. The first occurrence wins:
//     a repeated section's later blocks and a repeated key's later lines are not seen by reads.
// Writes change only the lines they must (every other byte of the file stays as it was), are
// serialised per file within the process, and replace the file atomically (zrplatform/fileio.h),
// so a failed write leaves the old file intact. A value that would not read back as written
// (blanks at either end, or enclosed in matching quotes) is written inside double quotes. Names and
// values holding a line break or a NUL byte are refused, so a value can never add keys or
// sections; so are empty names, section names with "]" and key names with "=" or starting with
// "[" or ";".
// All functions are thread-safe; paths may be relative to the current directory.
#ifndef ZRPLATFORM_PROFILE_H_
#define ZRPLATFORM_PROFILE_H_

#include <string>
#include <string_view>
#include <vector>

namespace zr {

// The longest value a settings read returns (a 2048-byte buffer with its terminator).
inline constexpr size_t kProfileValueMax = 2047;

// Looks up |key| in |section|. Returns 1 and stores the value (not cut) in |*value| when the key
// is present, 0 when the file, the section or the key is missing (|*value| is then cleared).
int ProfileFind(const std::string& path, std::string_view section, std::string_view key,
                std::string* value);

// The value of |key| in |section|, or |def| when file, section or key is missing. A present key
// with an empty value gives "". The result is cut to |max_bytes|, never inside a UTF-8 character.
std::string ProfileGetString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view def,
                             size_t max_bytes = kProfileValueMax);

// The value as a decimal integer, optionally signed; |def| when missing or empty. Parsing stops at
// the first character that is not a digit ("12ab" gives 12, "ab" gives 0); values beyond the 32-bit
// range are clamped.
int ProfileGetInt(const std::string& path, std::string_view section, std::string_view key, int def);

// Names of the keys of |section| (first block of that name), in file order, each once.
std::vector<std::string> ProfileSectionKeys(const std::string& path, std::string_view section);

// Names of the sections of the file, in file order, each once (first spelling kept).
std::vector<std::string> ProfileSections(const std::string& path);

// |names| joined by |separator| (no trailing separator); "" for no names.
std::string JoinNames(const std::vector<std::string>& names, std::string_view separator);

// Sets |key| in |section| to |value|, creating the file, the section or the key as needed.
// Returns 1 on success (also when the file already held exactly that), 0 on failure: refused input,
// unreadable file, or a failed write (the old file is then unchanged).
int ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view value);

// Removes every line of |key| in the first block of |section|. Returns 1 on success, also when
// there was nothing to remove (a missing file is not created); 0 on failure.
int ProfileDeleteKey(const std::string& path, std::string_view section, std::string_view key);

// Removes every block of |section| with all its lines. Returns 1 on success, also when there was
// nothing to remove; 0 on failure.
int ProfileDeleteSection(const std::string& path, std::string_view section);

// Several changes to one file written at once. The changes are recorded; Commit applies them in
// order, under the file's lock, to the file as it is at that moment and replaces it once: one
// atomic write instead of one per key, and concurrent writers of other keys still lose nothing.
// A batch belongs to one thread.
class ProfileBatch {
 public:
  explicit ProfileBatch(std::string path);
  // Record a change with the meaning of the functions above. Return 1, or 0 when the input is
  // refused (nothing is recorded then).
  int WriteString(std::string_view section, std::string_view key, std::string_view value);
  int DeleteKey(std::string_view section, std::string_view key);
  int DeleteSection(std::string_view section);
  // Applies the recorded changes and writes the file (not at all when they change nothing).
  // Returns 1 on success, 0 on failure (the old file is then unchanged). The batch is empty
  // afterwards either way.
  int Commit();

 private:
  struct Op {
    enum Kind { kWrite, kDeleteKey, kDeleteSection } kind;
    std::string section;
    std::string key;
    std::string value;
  };
  std::string path_;
  std::vector<Op> ops_;
};

// Cuts |text| to at most |max_bytes| bytes, moving the cut back to the start of a UTF-8 character
// it would split.
void CutUtf8(std::string* text, size_t max_bytes);

}  // namespace zr

#endif  // ZRPLATFORM_PROFILE_H_
