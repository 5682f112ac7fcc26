// SPDX-License-Identifier: GPL-3.0-or-later
// What zrsearchprovider makes of the server's answers and what it asks of it, without D-Bus or
// HTTP: the words of a search from the terms the desktop sends, the hits of the template
// "shellhits.hts" (server/pages/templates/en), the result identifiers, a hit's name and
// description, and the addresses that open a hit's document view or the result page.
//
// The search terms are data throughout: they reach the server as the value of a request parameter
// and the browser URL-encoded inside an address, never as template code or shell text.
//
// All functions are pure and thread-safe.
#ifndef ZRSEARCHPROVIDER_HITS_H_
#define ZRSEARCHPROVIDER_HITS_H_

#include <string>
#include <string_view>
#include <vector>

namespace zr {

// One hit of a search, as the template reports it.
struct ShellHit {
  std::string key;         // the document's key: its path
  std::string collection;  // the collection that holds it
  std::string title;       // may be empty
  std::string name;        // the document's display name; may be empty
  std::string snippet;     // text around the hits, with the engine's hit markers
  long rank = 0;           // position in the search
};

// What a search gave.
struct ShellSearch {
  enum class Status { kOk, kEmpty, kError } status = Status::kError;
  long retrieved = 0;  // documents found in all
  std::string error;   // the server's words when status is kError
  std::vector<ShellHit> hits;
};

// The words of a search: the terms joined by one blank, with blanks at either end dropped.
std::string SearchWords(const std::vector<std::string>& terms);

// Reads the page of "shellhits.hts". Returns true and fills *search when the page has the
// template's first line (a page of another template, such as the one of a missing template, gives
// false). Lines it does not know are skipped, and so are hits without a key.
bool ParseShellHits(std::string_view page, ShellSearch* search);

// The identifier of a hit for the desktop: its key and collection in URL form, so that a hit can
// be opened from its identifier alone (the provider may have restarted since it was found).
std::string HitId(const ShellHit& hit);
// Reads an identifier back into the key and collection of *hit. Returns false when |id| is not
// one (no key).
bool ParseHitId(std::string_view id, ShellHit* hit);

// The name shown for a hit: its title, else its display name, else the last part of its key.
std::string HitName(const ShellHit& hit);
// The description shown under it: the snippet without hit markers, blanks (line breaks, tabs)
// folded to one, cut to at most |max_bytes| bytes at a character's start with "…" after a cut;
// without a snippet the key.
std::string HitDescription(const ShellHit& hit, size_t max_bytes = 200);

// The address that opens the user interface of the server at |port| with the one-time |code|
// (never the token: the address goes on the browser's command line) and shows the document view
// of |hit| for |words| (the document's text with the words marked).
std::string DocumentAddress(int port, std::string_view code, std::string_view words,
                            const ShellHit& hit);
// The address that opens the result page of |words|.
std::string ResultsAddress(int port, std::string_view code, std::string_view words);

}  // namespace zr

#endif  // ZRSEARCHPROVIDER_HITS_H_
