// SPDX-License-Identifier: GPL-3.0-or-later
// The pure parts of saved searches: names, folders, the line reader of the saved files, the agent
// file and the query it composes, the query-file encoding and the Atom feed.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "zrplatform/ascii.h"
#include "zrplatform/tokenizer.h"
#include "zrsaved/saved.h"
#include "zrsearch/box_query.h"
#include "zrtemplate/template.h"

namespace zr {

std::string SavedNameFault(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name.size() > 200) return "must be at most 200 bytes long";
  if (name.front() == ' ' || name.back() == ' ') return "must not begin or end with a blank";
  if (name.front() == '.' || name.front() == ';') return "must not begin with . or ;";
  bool bad = name.find("..") != std::string_view::npos;
  for (unsigned char c : name) {
    bad = bad || c < 32 || c == 127 || c == '/' || c == '\\' || c == '=' || c == '[' || c == ']';
  }
  return bad ? "must not hold / \\ .. = [ ] or control characters" : "";
}

bool IsValidSavedName(std::string_view name) { return SavedNameFault(name).empty(); }

// An absolute setting stands on its own; others go under data_dir: "../agents" with "/srv/zr"
// gives "/srv/zr/agents/". The final slash lets a file name be appended directly.
std::string DataFolder(std::string_view setting, std::string_view data_dir) {
  std::string folder;
  if (!setting.empty() && (setting[0] == '/' || setting[0] == '\\')) {
    folder = std::string(setting);
  } else {
    // Drop the leading ".." and "." parts: the setting names a folder inside the data folder.
    for (;;) {
      // A whole part must match, so "..x" stays. The separator goes too: "../../x" becomes "../x",
      // then "x".
      if (setting.substr(0, 2) == ".." &&
          (setting.size() == 2 || setting[2] == '/' || setting[2] == '\\')) {
        setting.remove_prefix(setting.size() == 2 ? 2 : 3);
      } else if (setting.substr(0, 1) == "." &&
                 (setting.size() == 1 || setting[1] == '/' || setting[1] == '\\')) {
        setting.remove_prefix(setting.size() == 1 ? 1 : 2);
      } else {
        break;
      }
    }
    folder = std::string(data_dir) + "/" + std::string(setting);
  }
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A line longer than buffer - 1 is split into several entries: with buffer 5, "abcdefg" gives
// "abcd" and "efg". Trailing blanks and control characters are cut from each piece.
std::vector<std::string> ReadSavedLines(std::string_view contents, size_t buffer) {
  std::vector<std::string> lines;
  // At least 1, so that each round moves forward and the loop ends.
  size_t room = buffer > 1 ? buffer - 1 : 1;
  size_t at = 0;
  while (at < contents.size()) {
    // As a buffered line read does: up to the line break (kept) or until the buffer is full.
    size_t end = contents.find('\n', at);
    size_t len = end == std::string_view::npos ? contents.size() - at : end + 1 - at;
    if (len > room) len = room;
    std::string line(contents.substr(at, len));
    at += len;
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The last dot counts: "my.news.zra" gives "my.news".
std::string SavedNameOf(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

AgentDefinition ParseAgentFile(std::string_view contents) {
  std::vector<std::string> lines = ReadSavedLines(contents);
  // Lines missing from a short file read as empty text and flags that are off.
  lines.resize(9);
  AgentDefinition a;
  a.query = lines[0];
  a.title_and = !lines[1].empty() && lines[1][0] == '1';
  a.title = lines[2];
  a.author_and = !lines[3].empty() && lines[3][0] == '1';
  a.author = lines[4];
  a.types_on = !lines[5].empty() && lines[5][0] == '1';
  a.types = lines[6];
  a.threshold = tmpl::ReadDecimal(lines[7]);
  a.sources = lines[8];
  return a;
}

std::string ComposeAgentQuery(const AgentDefinition& agent) {
  std::string q;
  // The words are what was typed into the search box when the agent was saved: they are read
  // as the box reads them (words in the query language pass unchanged). Words the box cannot
  // read go to the engine as they are, which names the fault.
  BoxQuery typed = TranslateBoxWords(agent.query);
  const std::string& words = typed.ok ? typed.query : agent.query;
  if (!words.empty()) q = "((" + words + ")";
  auto clause = [&q](const std::string& words, bool and_flag, const char* field) {
    if (words.empty()) return;
    std::string body = std::string("(") + field + " <CONTAINS> " + words + ")";
    if (q.empty()) {
      q = "(" + body;
    } else {
      q += (and_flag ? "<AND>" : "<OR>") + body;
    }
  };
  clause(agent.title, agent.title_and, "Title");
  clause(agent.author, agent.author_and, "Author");
  if (agent.types_on) {
    std::string list;
    size_t at = 0;
    const std::string& t = agent.types;
    while (at < t.size()) {
      size_t start = t.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t end = t.find(' ', start);
      if (end == std::string::npos) end = t.size();
      if (!list.empty()) list += "<OR>";
      list += "(FileExtension=" + t.substr(start, end - start) + ")";
      at = end;
    }
    if (!list.empty()) q += q.empty() ? "((" + list + ")" : "<AND>(" + list + ")";
  }
  if (!q.empty()) q += ")";
  return q;
}

std::string EncodeSavedQuery(std::string_view text) {
  // The page encodes each value on its own ("AT&T" arrives as "AT%26T"), since only it knows
  // where a value ends; such an escape is kept, or the value would read back as "AT%26T".
  return PercentEncode(text, "&=", PercentEscapes::kKeep);
}

namespace {

// Bytes above 127 pass unchanged, so UTF-8 text survives. Apostrophes are not escaped, so
// attributes must use double quotes, as AtomFeed does.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters are not allowed in XML 1.0; they become blanks.
        out.push_back(c < 32 && c != '\t' && c != '\n' ? ' ' : static_cast<char>(c));
    }
  }
  return out;
}

// UTC, as the "Z" says; 0 gives 1970-01-01T00:00:00Z, the date of a feed without entries.
std::string IsoTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::string SavedQueryValue(std::string_view stored, std::string_view name) {
  size_t at = 0;
  while (at <= stored.size()) {
    size_t end = stored.find('&', at);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view pair = stored.substr(at, end - at);
    size_t equals = pair.find('=');
    if (equals != std::string_view::npos && EqualsAsciiNoCase(pair.substr(0, equals), name)) {
      // Decoded as the request that runs the saved query decodes it.
      std::string value(pair.substr(equals + 1));
      UrlDecodeInPlace(value);
      return value;
    }
    at = end + 1;
  }
  return {};
}

std::string UrlEncode(std::string_view text) { return PercentEncode(text, "-_.~"); }

std::string ResultListKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '%') {
      out += "%25";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DocumentKeyOfListKey(std::string_view list_key) {
  std::string out;
  out.reserve(list_key.size());
  for (size_t i = 0; i < list_key.size(); ++i) {
    std::string_view rest = list_key.substr(i, 3);
    if (rest == "%25" || rest == "%3D") {
      out.push_back(rest == "%25" ? '%' : '=');
      i += 2;
    } else {
      out.push_back(list_key[i]);
    }
  }
  return out;
}

std::string AgentHitTitle(const AgentHit& hit) {
  if (!hit.title.empty()) return hit.title;
  std::string_view name = hit.key;
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string AtomFeed(std::string_view agent, std::string_view address,
                     const std::vector<AgentHit>& entries, std::string_view words) {
  std::string page_address = std::string(address) + "/ui/agent.hts?name=" + UrlEncode(agent);
  int64_t updated = 0;
  for (const AgentHit& e : entries) updated = std::max(updated, e.time);
  std::string id_base = "urn:zoranel:agent:" + UrlEncode(agent);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "<title>" + XmlEscape(agent) + " - Zoranel Desktop</title>\n";
  out += "<id>" + XmlEscape(id_base) + "</id>\n";
  out += "<updated>" + IsoTime(updated) + "</updated>\n";
  out += "<author><name>Zoranel Desktop</name></author>\n";
  out += "<link rel=\"alternate\" href=\"" + XmlEscape(page_address) + "\"/>\n";
  for (const AgentHit& e : entries) {
    out += "<entry>\n<title>" + XmlEscape(AgentHitTitle(e)) + "</title>\n";
    out += "<id>" + XmlEscape(id_base + ":" + UrlEncode(e.collection) + ":" + UrlEncode(e.key)) +
           "</id>\n";
    out += "<updated>" + IsoTime(e.time) + "</updated>\n";
    out += "<link href=\"" +
           XmlEscape(std::string(address) + "/ui/document.hts?VdkVgwKey=" + UrlEncode(e.key) +
                     "&DeliverTo=" + UrlEncode(e.collection) +
                     "&KOL_Rank=0&words=" + UrlEncode(words) + "&agent=" + UrlEncode(agent)) +
           "\"/>\n";
    out += "<summary>" + XmlEscape(e.key) + " (" + XmlEscape(e.collection) + ")</summary>\n";
    out += "</entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace zr
