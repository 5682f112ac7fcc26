// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the files of the saved-search component.
#ifndef ZR_SERVER_SAVED_SAVED_INTERNAL_H_
#define ZR_SERVER_SAVED_SAVED_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zrtemplate/template.h"

namespace zr {

// Makes |path| an empty file of mode 0600 when it does not exist (its folders 0700). Returns
// false when it cannot be made.
bool EnsurePrivateFile(const std::string& path);
// Replaces |path| atomically with |contents|; a new file is 0600. Returns false on failure.
bool WritePrivateFile(const std::string& path, std::string_view contents);
// Saves |contents| as |path| like WritePrivateFile, but unless |replace| only when no file of
// that name exists: the name is claimed by creating the file exclusively, so two saves under one
// name never both succeed. Returns 0 when saved, kSaveNameTaken when a file is there (left as it
// was), 1 on failure (a file this call made is removed again).
int32_t SavePrivateFile(const std::string& path, std::string_view contents, bool replace);
// Whether a save command's second argument asks to replace what is saved under the name.
bool ReplaceArgument(const tmpl::VarChar& line);
// The names of the regular files in |folder| ending in |extension| (letter case ignored), each
// up to its last ".", valid names only, sorted. Empty when the folder cannot be listed.
std::vector<std::string> ListSavedNames(const std::string& folder, std::string_view extension);
// The value of symbol |name| ("" when unset) with its line breaks turned into blanks.
std::string SymbolText(tmpl::GlobalData* gd, std::string_view name);

}  // namespace zr

#endif  // ZR_SERVER_SAVED_SAVED_INTERNAL_H_
