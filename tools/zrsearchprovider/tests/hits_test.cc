// SPDX-License-Identifier: GPL-3.0-or-later
// The provider's logic without D-Bus and HTTP: the words of a search, the template's page read
// back, identifiers, names and descriptions, and the addresses it opens.
#include "hits.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zr {
namespace {

using zr::ShellHit;
using zr::ShellSearch;

// The query string of an address after "?", decoded into its pairs (the last of a name wins).
std::map<std::string, std::string> QueryOf(const std::string& address) {
  std::map<std::string, std::string> out;
  size_t q = address.find('?');
  // EXPECT_NE does not stop the function; without a "?" q + 1 wraps to 0 and the whole address is
  // parsed.
  EXPECT_NE(q, std::string::npos) << address;
  GError* error = nullptr;
  // Without the WWW_FORM flag GLib leaves "+" as it is, so a blank comes back only from "%20".
  GHashTable* params =
      g_uri_parse_params(address.c_str() + q + 1, -1, "&", G_URI_PARAMS_NONE, &error);
  EXPECT_NE(params, nullptr) << address << ": " << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  // The empty map makes the caller's comparisons fail instead of crashing the test.
  if (params == nullptr) return out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, params);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    // The strings belong to the table, so they are copied before it is released.
    out[static_cast<const char*>(k)] = static_cast<const char*>(v);
  }
  g_hash_table_unref(params);
  return out;
}

TEST(SearchWords, JoinsTermsWithOneBlank) {
  // The cases cover no terms, terms that are empty or blank, and query or template syntax, which
  // must pass through unchanged.
  const struct {
    std::vector<std::string> terms;
    std::string words;
  } cases[] = {
      {{}, ""},
      {{"marigold"}, "marigold"},
      {{"red", "marigold"}, "red marigold"},
      {{"", " ", "x", ""}, "x"},
      {{"\"two words\"", "<OR>", "$Version", "#INCLUDE(x)"},
       "\"two words\" <OR> $Version #INCLUDE(x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(zr::SearchWords(c.terms), c.words) << c.words;
}

TEST(ParseShellHits, ReadsTheTemplatesLines) {
  ShellSearch s;
  // The page mixes both kinds of line end, an empty line, a hit without a key and a line of
  // unknown kind; only two hits may come out of it.
  ASSERT_TRUE(zr::ParseShellHits(
      "kind=search&status=ok&retrieved=42&searchID=1F\n"
      "kind=hit&rank=0&title=Bed%2001&name=bed-01.txt&snippet=the%20%7Bhl_on%7Dmarigold%7Bhl_of%7D"
      "&key=%2Fdocs%2Fbed%2001.txt&collection=garden\r\n"
      "\n"
      "kind=hit&rank=1&title=&name=a%26b%3Dc%0Ad&snippet=&key=%2Fdocs%2Fa%26b&collection=my%"
      "20coll\n"
      "kind=hit&rank=2&title=no%20key&key=&collection=garden\n"
      "kind=other&x=1\n",
      &s));
  EXPECT_EQ(s.status, ShellSearch::Status::kOk);
  EXPECT_EQ(s.retrieved, 42);
  // This is an ASSERT because the lines below index both hits.
  ASSERT_EQ(s.hits.size(), 2u) << "the hit without a key is skipped";
  EXPECT_EQ(s.hits[0].rank, 0);
  EXPECT_EQ(s.hits[0].title, "Bed 01");
  EXPECT_EQ(s.hits[0].name, "bed-01.txt");
  EXPECT_EQ(s.hits[0].snippet, "the {hl_on}marigold{hl_of}");
  EXPECT_EQ(s.hits[0].key, "/docs/bed 01.txt");
  EXPECT_EQ(s.hits[0].collection, "garden");
  EXPECT_EQ(s.hits[1].rank, 1);
  // The escaped "&", "=" and line break of "a%26b%3Dc%0Ad" must not split the pair or the line;
  // they appear only after decoding.
  EXPECT_EQ(s.hits[1].name, "a&b=c\nd");
  EXPECT_EQ(s.hits[1].key, "/docs/a&b");
  EXPECT_EQ(s.hits[1].collection, "my coll");
}

TEST(ParseShellHits, StatusLines) {
  // Each label names its case in a failure message. In "hits before the head" the status is kOk
  // but no hit is kept, because the hit line comes before the search line.
  const struct {
    const char* label;
    const char* page;
    bool parsed;
    ShellSearch::Status status;
    std::string error;
    size_t hits;
  } cases[] = {
      {"no words", "kind=search&status=empty\n", true, ShellSearch::Status::kEmpty, "", 0},
      {"query error", "kind=search&status=error&text=bad%20%3CNEAR%3E\n", true,
       ShellSearch::Status::kError, "bad <NEAR>", 0},
      {"unknown status", "kind=search&status=maybe\n", true, ShellSearch::Status::kError, "", 0},
      {"no hits", "kind=search&status=ok&retrieved=0\n", true, ShellSearch::Status::kOk, "", 0},
      // A page of another template, e.g. notfound.hts when shellhits.hts is missing.
      {"not the template", "<html><body>Not found</body></html>\n", false,
       ShellSearch::Status::kError, "", 0},
      {"hits before the head", "kind=hit&key=%2Fa\nkind=search&status=ok&retrieved=1\n", true,
       ShellSearch::Status::kOk, "", 0},
      {"empty page", "", false, ShellSearch::Status::kError, "", 0},
  };
  for (const auto& c : cases) {
    ShellSearch s;
    // It must also be gone when parsing returns false, as with the empty page.
    s.hits.push_back({});  // what was there before is replaced
    EXPECT_EQ(zr::ParseShellHits(c.page, &s), c.parsed) << c.label;
    EXPECT_EQ(s.status, c.status) << c.label;
    EXPECT_EQ(s.error, c.error) << c.label;
    EXPECT_EQ(s.hits.size(), c.hits) << c.label;
  }
}

TEST(HitId, RoundTripsKeyAndCollection) {
  // The second key contains "&collection=" itself: without escaping, the identifier would read
  // back as a different key and collection.
  const ShellHit hits[] = {
      {"/docs/bed 01.txt", "garden", "", "", "", 0},
      {"/d/a&key=b&collection=c.txt", "x&key=y", "", "", "", 0},
      {"/d/\xE8\xBA\xAB.txt", "", "", "", "", 0},
      {"/d/latin1-\xE9.txt", "coll", "", "", "", 0},  // not UTF-8: the id is still ASCII
  };
  for (const ShellHit& h : hits) {
    std::string id = zr::HitId(h);
    // Bytes outside ASCII leave as %XX, so "\xE9" becomes "%E9". The identifier can therefore
    // travel as a D-Bus string, which must be UTF-8, even when the key is not.
    EXPECT_TRUE(g_str_is_ascii(id.c_str())) << id;
    ShellHit back;
    ASSERT_TRUE(zr::ParseHitId(id, &back)) << id;
    EXPECT_EQ(back.key, h.key) << id;
    EXPECT_EQ(back.collection, h.collection) << id;
  }
  ShellHit none;
  // A collection alone names no document, so the key is what decides.
  EXPECT_FALSE(zr::ParseHitId("collection=garden", &none));
  EXPECT_FALSE(zr::ParseHitId("", &none));
}

TEST(HitText, NameAndDescription) {
  // The cases walk down the fallbacks: title, display name, last part of the key; and for the
  // description, snippet, then key. In the last case extra bytes inside the braces keep the text
  // from matching a marker, so it stays.
  const struct {
    const char* label;
    ShellHit hit;
    std::string name;
    std::string description;
  } cases[] = {
      {"title", {"/d/a.txt", "c", "The Title", "a.txt", "some text", 0}, "The Title", "some text"},
      {"display name", {"/d/a.txt", "c", "", "a.txt", "", 0}, "a.txt", "/d/a.txt"},
      {"key only", {"/d/sub/b.html", "c", "", "", "", 0}, "b.html", "/d/sub/b.html"},
      {"folder key", {"/d/sub/", "c", "", "", "", 0}, "sub", "/d/sub/"},
      {"markers and blanks",
       {"/a", "c", "T", "", "  the\t{hl_on}marigold{hl_of}\n\n row {hl_of}  ", 0},
       "T",
       "the marigold row"},
      {"the document's own marker text stays",
       {"/a", "c", "T", "", "{hl_\xE2\x81\xA0on} is text", 0},
       "T",
       "{hl_\xE2\x81\xA0on} is text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zr::HitName(c.hit), c.name) << c.label;
    // The default limit of 200 bytes applies, which no case here reaches.
    EXPECT_EQ(zr::HitDescription(c.hit), c.description) << c.label;
  }
}

TEST(HitText, LongDescriptionsAreCutAtACharacter) {
  ShellHit hit;
  hit.key = "/a";
  // Two-byte letters: a cut at an odd byte must move back to the letter's start.
  for (int i = 0; i < 150; ++i) hit.snippet += "\xC4\x8D";
  // With two-byte letters, 10 leaves room for 7 bytes, which moves back to 6 and gives 9 with the
  // ellipsis; 11 leaves 8, already a letter's start, and gives 11. At 3 and 0 only the ellipsis is
  // left.
  const size_t limits[] = {10, 11, 12, 200, 3, 0};
  for (size_t limit : limits) {
    std::string d = zr::HitDescription(hit, limit);
    // The ellipsis alone takes three bytes, so that is the smallest bound even for a limit of 0.
    EXPECT_LE(d.size(), std::max<size_t>(limit, 3)) << limit;
    EXPECT_TRUE(g_utf8_validate(d.data(), static_cast<gssize>(d.size()), nullptr)) << limit;
    EXPECT_TRUE(g_str_has_suffix(d.c_str(), "\xE2\x80\xA6")) << limit;
  }
  // A text exactly as long as the limit is not cut and gets no ellipsis.
  hit.snippet = "short";
  EXPECT_EQ(zr::HitDescription(hit, 5), "short");
}

TEST(Addresses, TermsStayData) {
  // The rank of 7 must not show up in the address, whose KOL_Rank is 0 for every hit.
  ShellHit hit{"/docs/a&b c.txt", "my garden", "", "", "", 7};
  // The words carry an "&" and a "next=" to show that they can neither add a parameter nor replace
  // the page to open.
  const std::string words = "\"red rose\" & next=../x #INCLUDE($Q) <OR> 100%";
  std::string doc = zr::DocumentAddress(8431, "tok+en/=", words, hit);
  // rfind from position 0 matches only at the very start, so this checks the prefix.
  EXPECT_EQ(doc.rfind("http://127.0.0.1:8431/?", 0), 0u) << doc;
  // None of these characters may appear unescaped, not even those from the words or the key.
  EXPECT_EQ(doc.find_first_of(" \"#<>$"), std::string::npos) << doc;
  std::map<std::string, std::string> q = QueryOf(doc);
  EXPECT_EQ(q["code"], "tok+en/=");
  EXPECT_EQ(q["next"], "document.hts");
  EXPECT_EQ(q["VdkVgwKey"], hit.key);
  EXPECT_EQ(q["DeliverTo"], hit.collection);
  EXPECT_EQ(q["KOL_Rank"], "0");
  EXPECT_EQ(q["words"], words);
  // The exact count shows that no part of the words or the key became a pair of its own.
  EXPECT_EQ(q.size(), 6u) << doc;

  std::string results = zr::ResultsAddress(1, "t", words);
  q = QueryOf(results);
  EXPECT_EQ(q["next"], "results.hts");
  EXPECT_EQ(q["words"], words);
  EXPECT_EQ(q["code"], "t");
  // Code, page and words are all there is; a result page names no document.
  EXPECT_EQ(q.size(), 3u) << results;
}

}  // namespace
}  // namespace zr
