// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues: the server's own texts (what it prints to the terminal) in the user's
// language. The pages are translated by their own template folders, not here.
//
// A catalogue is a GNU gettext .mo file in the program folder named "zrlng" + language code +
// ".mo" ("zrlngcs.mo"), made from po/<code>.po by msgfmt. The format, as read here:
//   - A header of 32-bit unsigned words, all in the file's byte order: the magic number
//     0x950412de (read as 0xde120495 the file is of the other byte order), the revision (major
//     revision, its upper 16 bits, 0 or 1), N the number of strings, O the offset of the table of
//     originals, T the offset of the table of translations, S the size and H the offset of the
//     hash table. A file shorter than the header (28 bytes) is damaged.
//   - Each table has N entries of two words, length and offset: string i of the table is the
//     |length| bytes at |offset|, followed by a NUL byte (which the length does not count).
//   - The hash table is not used (lookups go through a map built at load), but it must lie
//     within the file.
//   - The original "" holds the header entry; its "Content-Type:" line names the charset, which
//     must be UTF-8 (or ASCII, or msgfmt's placeholder "CHARSET"), and every translation must be
//     valid UTF-8.
//   - An original with plural forms is "singular\0plural": its singular is the key and the first
//     form of the translation the text. A context ("context\x04original") stays part of the key,
//     so Translate never finds such an entry.
// A file that breaks any of these rules (a table or a string beyond the end of the file, a string
// without its NUL, the same original twice, an unknown magic number or major revision) is
// refused whole.
//
// Every text is a printf format for its caller, so a translation whose conversions take other
// arguments than the English text's ("%s" against "%d", a missing or extra conversion, "%n") is
// dropped when the catalogue loads: the English text stands in for it, and the caller's printf
// never reads an argument that is not there. Translations may reorder arguments with "%1$s".
//
// LoadMessages and Translate are thread-safe; Translate may be called before any load and while
// another thread loads a catalogue. MessageCatalogue objects follow the usual rules for values.
#ifndef ZRPLATFORM_MESSAGES_H_
#define ZRPLATFORM_MESSAGES_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zr {

// The folder-relative name of the catalogue of |language|: "zrlng" + |language| + ".mo".
std::string MessageCatalogueName(std::string_view language);

// One parsed catalogue.
class MessageCatalogue {
 public:
  // Reads the image of a .mo file. Returns 0, EBADMSG for a damaged image or EILSEQ for a charset
  // other than UTF-8 (or text that is not valid UTF-8); on failure the catalogue is empty and
  // |*error| (when given) says why.
  [[nodiscard]] int Parse(std::string_view image, std::string* error = nullptr);

  // The translation of |english|, or nullptr when there is none. The pointer stays valid until
  // the next Parse.
  const std::string* Find(std::string_view english) const;

  // The number of translations kept, and of those dropped by the argument check.
  size_t size() const { return entries_.size(); }
  size_t dropped() const { return dropped_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
  size_t dropped_ = 0;
};

// Loads the catalogue of |language| from |folder| and makes it the one Translate uses.
// |language| is 1 to 16 characters of ASCII letters, digits, "_" and "-".
// Returns 0 when the catalogue was loaded; ENOENT when there is none (built-in English, the
// normal case for "en"); EINVAL for a malformed language code; EBADMSG or EILSEQ for a refused
// file (see MessageCatalogue::Parse); otherwise the errno value of the read. After any failure
// Translate gives the English texts; |*error| (when given) then says what went wrong.
[[nodiscard]] int LoadMessages(const std::string& folder, std::string_view language,
                               std::string* error = nullptr);

// Drops the loaded catalogue: Translate gives the English texts again.
void UnloadMessages();

// The translation of |english| in the loaded catalogue, or |english| itself.
std::string Translate(std::string_view english);

}  // namespace zr

#endif  // ZRPLATFORM_MESSAGES_H_
