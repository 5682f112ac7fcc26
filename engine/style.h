// SPDX-License-Identifier: GPL-3.0-or-later
// Collection styles: which fields a collection has, which filter plug-ins run for which file
// types, and whether documents come through a gateway.
//
// A style is a folder holding "style.zrs", a text file of one directive a line; blank lines and
// lines starting with "#" are comments:
//
//   name NAME                      the style's name (default: the folder's name)
//   field NAME KIND                a field; KIND is text, keyword, date or number
//   filter EXT[,EXT...] LIB ENTRY [ARGS...]
//                                  run the plug-in LIB (absolute, or beside libzrengine) through
//                                  its entry ENTRY for files whose extension is one of EXT; the
//                                  whole line after "filter EXT " is the filter's argument string
//   gateway NAME                   documents are read through the gateway registered as NAME
//   map FIELD SOURCE               the built-in field FIELD (Title, Author, Date, Source) takes
//                                  the value of the field SOURCE (for gateway collections)
//
// Built-in fields exist in every collection: VdkVgwKey, Title, Author, Date, Size, Source (and
// the computed Score and Snippet). A style field with a built-in name shares its slot.
#ifndef ZR_ENGINE_STYLE_H_
#define ZR_ENGINE_STYLE_H_

#include <string>
#include <vector>

namespace zr::engine {

enum class FieldKind { kText = 1, kKeyword = 2, kDate = 3, kNumber = 4, kComputed = 5 };

struct FieldDef {
  std::string name;
  FieldKind kind = FieldKind::kText;
  unsigned slot = 0;  // Xapian value slot holding the stored value
};

struct FilterDef {
  std::vector<std::string> extensions;  // lower case, without dot
  std::string library;
  std::string entry;
  std::string args;  // the line after the extension list
};

struct Style {
  std::string name;
  std::vector<FieldDef> fields;  // built-ins first, then the style's own, slots assigned
  std::vector<FilterDef> filters;
  std::string gateway;
  std::vector<std::pair<std::string, std::string>> maps;  // built-in field <- source field

  const FieldDef* Find(std::string_view name) const;
};

// Reads folder + "/style.zrs". Returns false with a message in *error on a missing file or a
// malformed line. *text receives the file's content when given.
[[nodiscard]] bool LoadStyle(const std::string& folder, Style* style, std::string* error,
                             std::string* text = nullptr);
// Parses the text of a style file; origin names it in messages.
[[nodiscard]] bool ParseStyle(const std::string& text, const std::string& origin,
                              const std::string& default_name, Style* style, std::string* error);

}  // namespace zr::engine

#endif  // ZR_ENGINE_STYLE_H_
