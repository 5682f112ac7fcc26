// SPDX-License-Identifier: GPL-3.0-or-later
#include "style.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "schema.h"

namespace zr::engine {

namespace {

// Reads a style file into a Style. LoadStyle fetches the text, derives a default name from the
// folder and passes both to ParseStyle, which handles one directive a line. ParseStyle fills a
// local Style and moves it out only after the last line, so a malformed line leaves the caller's
// object as it was.
std::string Trim(std::string_view s) {
  // Compared as unsigned, UTF-8 bytes above 0x7F are kept; as negative chars they would count as
  // blanks.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Matches the word exactly, case included, and leaves *kind unset on failure. Computed fields have
// no word here, so a style cannot declare one.
bool ParseKind(const std::string& word, FieldKind* kind) {
  static const std::pair<const char*, FieldKind> kKinds[] = {{"text", FieldKind::kText},
                                                             {"keyword", FieldKind::kKeyword},
                                                             {"date", FieldKind::kDate},
                                                             {"number", FieldKind::kNumber}};
  for (const auto& [name, k] : kKinds) {
    if (word == name) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace

// The pointer refers into the fields vector, so adding a field may invalidate it.
const FieldDef* Style::Find(std::string_view name) const {
  for (const FieldDef& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool LoadStyle(const std::string& folder, Style* style, std::string* error, std::string* text) {
  std::ifstream in(folder + "/style.zrs");
  if (!in) {
    *error = "cannot read " + folder + "/style.zrs";
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // Trailing slashes are dropped before the last component is taken: "/a/news//" gives base
  // "/a/news" and the name "news". For a folder of slashes alone, npos + 1 wraps to 0 and the name
  // is empty.
  size_t slash = folder.find_last_not_of('/');
  std::string base = folder.substr(0, slash + 1);
  // Set before parsing, so the caller has the text even when ParseStyle fails.
  if (text != nullptr) *text = buf.str();
  return ParseStyle(buf.str(), folder + "/style.zrs", base.substr(base.rfind('/') + 1), style,
                    error);
}

bool ParseStyle(const std::string& text, const std::string& origin, const std::string& default_name,
                Style* style, std::string* error) {
  std::istringstream in(text);
  Style s;
  for (const BuiltinField& b : kBuiltinFields) {
    s.fields.push_back(FieldDef{b.name, b.kind, b.slot});
  }
  s.name = default_name;
  unsigned next_slot = kFirstStyleSlot;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so messages give the line's real
    // position in the file.
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::istringstream words(t);
    std::string directive;
    words >> directive;
    auto fail = [&](const std::string& why) {
      *error = origin + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    if (directive == "name") {
      if (!(words >> s.name)) return fail("name without a value");
    } else if (directive == "field") {
      std::string name, kind_word;
      FieldKind kind;
      if (!(words >> name >> kind_word) || !ParseKind(kind_word, &kind)) {
        return fail("expected: field NAME text|keyword|date|number");
      }
      if (s.Find(name) != nullptr) {
        // A style may restate a built-in field (Date in the file style); it keeps its slot.
        continue;
      }
      // Restated fields never get here, so they use up neither a slot nor the limit.
      if (next_slot >= kFirstStyleSlot + kMaxStyleFields) return fail("too many fields");
      s.fields.push_back(FieldDef{name, kind, next_slot++});
    } else if (directive == "filter") {
      FilterDef f;
      std::string exts;
      if (!(words >> exts >> f.library >> f.entry)) {
        return fail("expected: filter EXT[,EXT] LIBRARY ENTRY [ARGS]");
      }
      std::istringstream list(exts);
      std::string ext;
      while (std::getline(list, ext, ',')) {
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!ext.empty()) f.extensions.push_back(ext);
      }
      // The search starts past the word "filter", or a list such as "t" would match inside it. For
      // "filter pdf,doc x.so run -q" the list is at 7 and 7 long, leaving "x.so run -q".
      size_t at = t.find(exts, 6);
      f.args = Trim(std::string_view(t).substr(at + exts.size()));
      s.filters.push_back(std::move(f));
    } else if (directive == "gateway") {
      if (!(words >> s.gateway)) return fail("gateway without a name");
    } else if (directive == "map") {
      std::string field, source;
      if (!(words >> field >> source)) return fail("expected: map FIELD SOURCE");
      s.maps.emplace_back(field, source);
    } else {
      return fail("unknown directive \"" + directive + "\"");
    }
  }
  *style = std::move(s);
  return true;
}

}  // namespace zr::engine
