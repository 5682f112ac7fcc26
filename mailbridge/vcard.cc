// SPDX-License-Identifier: GPL-3.0-or-later
// vCard reading for the contact card.
#include "vcard.h"

#include <vector>

#include "message.h"

namespace zr::mailbridge {

namespace {

// Turns the text of a vCard into a Contact and lays a Contact out as a card. ParseVcard first has
// LogicalLines join folded lines, then splits each line at its first colon into an upper-cased
// head and a value. The value passes through DecodeQuotedPrintable, ToUtf8 and Components in that
// order, because each step works on what the one before it produced. ContactCard needs nothing but
// the filled Contact.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Yields raw bytes, not characters: "=C5=99" becomes the two bytes 0xC5 0x99, which are one letter
// only once the charset is applied. A "=" without two hex digits after it is kept as it stands.
std::string DecodeQuotedPrintable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits a structured value at unescaped ";" and undoes the escapes of each component.
std::vector<std::string> Components(std::string_view value) {
  // Starts with one empty component, so even an empty value gives a parts[0] that callers can
  // read.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Taking the next character here keeps an escaped ";" from splitting the value: "2 Work\, Ave"
    // stays one component with a plain comma. A backslash at the very end has nothing to escape
    // and is kept.
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      parts.back().push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Unfolded logical lines; quoted-printable soft line breaks ("=" at the end) join lines too.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation && !lines.empty()) {
      // Only the first blank belongs to the fold. "Long company" followed by "  name" therefore
      // keeps one space between the words.
      lines.back().append(line.substr(1));
    } else if (!lines.empty() && !lines.back().empty() && lines.back().back() == '=' &&
               Upper(lines.back()).find("QUOTED-PRINTABLE") != std::string::npos) {
      // The "=" marks the break and is not data. The head must name QUOTED-PRINTABLE for this, as
      // base64 values can also end in "=".
      lines.back().pop_back();
      lines.back().append(line);
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

}  // namespace

bool ParseVcard(std::string_view text, Contact* contact) {
  *contact = Contact{};
  bool inside = false, seen = false, have_work_phone = false, have_work_adr = false;
  // Reads at most the first 1,048,576 bytes of text; anything beyond is ignored.
  for (const std::string& line : LogicalLines(text.substr(0, 1u << 20))) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string head = Upper(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    if (head == "BEGIN" && Upper(Trim(value)) == "VCARD") {
      // A second BEGIN ends the reading when the first card had no END line, so two cards never
      // mix.
      if (seen) break;
      inside = seen = true;
      continue;
    }
    if (!inside) continue;
    if (head == "END") break;
    // "group.NAME;PARAM=x;TYPE=WORK"
    std::vector<std::string> params;
    size_t start = 0;
    // Runs one step past the end so that the last piece is stored too; params[0] thus exists even
    // for an empty head.
    for (size_t i = 0; i <= head.size(); ++i) {
      if (i == head.size() || head[i] == ';') {
        params.push_back(head.substr(start, i - start));
        start = i + 1;
      }
    }
    std::string name = params[0];
    // Drops a group prefix, so "ITEM1.TEL" is handled as "TEL".
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    bool qp = false, work = false;
    std::string charset;
    for (size_t i = 1; i < params.size(); ++i) {
      const std::string& p = params[i];
      if (p.find("QUOTED-PRINTABLE") != std::string::npos) qp = true;
      // A substring match covers "TYPE=WORK", "TYPE=WORK,VOICE" and the bare "WORK" of version
      // 2.1.
      if (p.find("WORK") != std::string::npos) work = true;
      if (p.rfind("CHARSET=", 0) == 0) charset = p.substr(8);
    }
    if (qp) value = DecodeQuotedPrintable(value);
    value = ToUtf8(value, charset.empty() ? nullptr : charset.c_str());
    std::vector<std::string> parts = Components(value);
    if (name == "FN") {
      contact->full_name = Trim(parts[0]);
    } else if (name == "N") {
      contact->surname = Trim(parts[0]);
      if (parts.size() > 1) contact->given = Trim(parts[1]);
    } else if (name == "ORG") {
      contact->company = Trim(parts[0]);
    } else if (name == "TITLE") {
      contact->title = Trim(value);
    } else if (name == "ADR" && (contact->address.empty() || (work && !have_work_adr))) {
      std::string address;
      for (const std::string& part : parts) {
        std::string t = Trim(part);
        if (t.empty()) continue;
        if (!address.empty()) address += ", ";
        address += t;
      }
      contact->address = address;
      // After a home address this is false, so a later work address may replace it. After a work
      // address it is true, and later ones are passed over.
      have_work_adr = work;
    } else if (name == "EMAIL" && contact->email.empty()) {
      contact->email = Trim(value);
    } else if (name == "TEL" && (contact->phone.empty() || (work && !have_work_phone))) {
      contact->phone = Trim(value);
      // Same rule as for addresses: a cell number "+1 555" gives way to a later work number "+1
      // 777".
      have_work_phone = work;
    }
  }
  if (seen && contact->given.empty() && contact->surname.empty()) {
    contact->given = contact->full_name;
  }
  return seen;
}

std::string ContactCard(const Contact& c) {
  auto v = [](const std::string& s) { return s.empty() ? std::string(" ") : s; };
  std::string card = v(c.company) + "\n\n" + v(c.title) + "\n" + v(c.given) + " " + v(c.surname) +
                     "\n\n" + v(c.address) + "\n\n" + v(c.email) + "\n" + v(c.phone) + "\n";
  if (card.size() > 63999) card.resize(63999);
  return card;
}

}  // namespace zr::mailbridge
