// SPDX-License-Identifier: GPL-3.0-or-later
// Contacts: a small reader of vCard files (versions 2.1, 3.0 and 4.0) for the fields the contact
// card shows, and the card's text layout.
#ifndef MAILBRIDGE_VCARD_H_
#define MAILBRIDGE_VCARD_H_

#include <string>
#include <string_view>

namespace zr::mailbridge {

struct Contact {
  std::string full_name;  // FN
  std::string company;    // ORG, first component
  std::string title;      // TITLE
  std::string given;      // N, second component (FN when N names nobody)
  std::string surname;    // N, first component
  std::string address;    // ADR components joined by ", " (the work address first)
  std::string email;      // the first EMAIL
  std::string phone;      // TEL of type WORK, else the first TEL
};

// Reads the first vCard of text: folded lines, quoted-printable values (2.1), CHARSET parameters
// and backslash escapes. False when text holds no "BEGIN:VCARD" line.
bool ParseVcard(std::string_view text, Contact* contact);

// The card: "%s\n\n%s\n%s %s\n\n%s\n\n%s\n%s\n" with company, title, given name, surname, postal
// address, e-mail address and business telephone; a missing value is " ". At most 63,999 bytes.
std::string ContactCard(const Contact& contact);

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_VCARD_H_
