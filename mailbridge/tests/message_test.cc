// SPDX-License-Identifier: GPL-3.0-or-later
// Pure logic of the mail module: keys, dates, vCards, charsets, HTML and message text.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "message.h"
#include "render.h"
#include "store.h"
#include "vcard.h"

namespace zr::mailbridge {
namespace {

// Runs the mail module's functions on literal input and compares the results with literal text or
// numbers. Most tests walk a table of cases and stream the case's name or input into the failure
// message, so a failing row can be told from its neighbours. Identifiers are checked in both
// directions, by turning an entry into a key with KeyOf and reading it back with KeyToEntry.
// Contact and message tests parse first and render second, so the parse is asserted before its
// result is used. Only the archive and message tests borrow builders, for zip and base64 data.
TEST(MailDates, DateTextIsUtcWithMonthAbbreviations) {
  const struct {
    // Seconds since 1970 in UTC. 1009843199 is the last second of 2001, so a conversion through a
    // local zone ahead of UTC would show 2002 instead.
    int64_t t;
    const char* text;
  } cases[] = {{1015337229, "05-Mar-2002 14:07:09"},
               {1009843199, "31-Dec-2001 23:59:59"},
               {0, "01-Jan-1970 00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(DateText(c.t), c.text) << c.t;
}

// The two readable lines give the same seconds as the dates in the test above, so the time in a
// "From " line counts as UTC. The sender may be an address or just "-". An unknown month name, a
// missing date and a line that does not start with "From " each give -1.
TEST(MailDates, FromLineTimes) {
  const struct {
    const char* line;
    int64_t t;
  } cases[] = {{"From sender@example.org Tue Mar  5 14:07:09 2002", 1015337229},
               {"From - Mon Dec 31 23:59:59 2001", 1009843199},
               {"From sender@example.org Tue Xyz  5 14:07:09 2002", -1},
               {"From sender@example.org", -1},
               {"Subject: no", -1}};
  for (const auto& c : cases) EXPECT_EQ(FromLineTime(c.line), c.t) << c.line;
}

TEST(MailKeys, HexAndEntryIdentifiersRoundTrip) {
  std::string bytes;
  ASSERT_TRUE(HexDecode("4142!", &bytes));  // a trailing character is ignored
  EXPECT_EQ(bytes, "AB");
  // A bad digit inside a pair fails the whole decode, unlike the unpaired last character above,
  // which is dropped: "4142!" still gives the bytes 0x41 and 0x42.
  EXPECT_FALSE(HexDecode("4G", &bytes));
  // The byte 0xAB is negative where char is signed. It must still come out as two digits and not
  // as a sign-extended number.
  EXPECT_EQ(HexUpper(std::string("\x01\xab", 2)), "01AB");

  // The first two entries differ only in kind, so a key has to carry the kind and not just the
  // names. The last item holds a zero byte, which the explicit length keeps in the string. Its
  // literal is split because "\0" followed directly by "2" would be read as one octal escape.
  const EntryId ids[] = {{EntryKind::kStore, "0123456789ab", "", ""},
                         {EntryKind::kFolder, "0123456789ab", "", ""},
                         {EntryKind::kFolder, "0123456789ab", "Work/Projects", ""},
                         {EntryKind::kItem, "0123456789ab", "INBOX", "m1700.M1P2.host"},
                         {EntryKind::kItem, "s", "A",
                          std::string("b<id@x>\0"
                                      "2",
                                      10)}};
  for (const EntryId& id : ids) {
    EntryId back;
    // Asserted rather than expected, because the fields of back mean nothing after a failed read.
    ASSERT_TRUE(KeyToEntry(KeyOf(id), &back)) << KeyOf(id);
    EXPECT_EQ(back.kind, id.kind);
    EXPECT_EQ(back.store, id.store);
    EXPECT_EQ(back.folder, id.folder);
    EXPECT_EQ(back.item, id.item);
  }
  // Folder paths from outside never climb out of a store.
  for (const char* bad : {"..", "A/../B", "A//B", "/A", "A/"}) {
    // KeyToEntry must refuse the path even though the key was made by KeyOf. Besides "..", empty
    // components are refused, whether they come from a doubled, a leading or a trailing slash.
    EntryId id{EntryKind::kFolder, "s", bad, ""};
    EntryId back;
    EXPECT_FALSE(KeyToEntry(KeyOf(id), &back)) << bad;
  }
}

// Each "/" of the folder path becomes " › ". The inbox is shown as "Inbox" however its name is
// capitalised, also when it is the parent of another folder. The row with "&" and "<b>" shows that
// the result is plain text without HTML escapes.
TEST(MailFolders, PathTextNamesTheStoreOnceAndEachFolderAfterIt) {
  Store store{"id", "Maildir", "/home/u/Maildir", StoreKind::kMaildir};
  struct Case {
    const char* folder;
    const char* text;
  } cases[] = {
      {"", "Maildir"},
      {"Inbox", "Maildir › Inbox"},
      {"INBOX", "Maildir › Inbox"},
      {"Work/Projects", "Maildir › Work › Projects"},
      {"INBOX/Sub", "Maildir › Inbox › Sub"},
      {"Lists/čaj & <b>", "Maildir › Lists › čaj & <b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderPathText(store, c.folder), c.text) << c.folder;
  // A long path is cut before 4096 bytes, never inside a character.
  std::string deep, whole = "Maildir";
  // Each round adds 12 bytes to whole: 5 for the separator, whose arrow takes 3, and 7 for
  // "složka". With the 7 bytes of "Maildir" that makes 4807, well past the limit, so the cut has
  // to happen.
  for (int i = 0; i < 400; ++i) {
    deep += (deep.empty() ? "" : "/") + std::string("složka");
    whole += " › složka";
  }
  std::string text = FolderPathText(store, deep);
  EXPECT_LE(text.size(), 4095u);
  // A UTF-8 character has at most 4 bytes, so backing up to a character boundary gives away at
  // most 3 of the 4095 allowed.
  EXPECT_GE(text.size(), 4092u);
  EXPECT_EQ(whole.compare(0, text.size(), text), 0);
  // Bytes of the form 10xxxxxx continue a character. If the first byte left out were one, the cut
  // would have split that character.
  EXPECT_NE(static_cast<unsigned char>(whole[text.size()]) & 0xC0, 0x80) << "cut in a character";
}

TEST(MailKeys, AttachmentKeysAreReadByPosition) {
  // Both start at -1 so that a parsed 0 differs from a value that was never written.
  int a = -1, m = -1;
  std::string key;
  ASSERT_TRUE(ParseAttachmentKey("ATTACHMENT__00000002__00000000__ABCD", &a, &m, &key));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(key, "ABCD");
  // The fields sit at fixed offsets: 12 bytes of prefix, 8 for the first number, 2, 8 for the
  // second number, 2, and the key from byte 32 on. Here the second separator is "xx", which is
  // accepted, and each number ends at its first non-digit, so "12xxxxxx" is 12.
  ASSERT_TRUE(ParseAttachmentKey("ATTACHMENT__12xxxxxx__3xxxxxxxxxEF", &a, &m, &key));
  EXPECT_EQ(a, 12);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(key, "EF");
  // A key that ends right after the prefix is still accepted, with an empty remainder.
  ASSERT_TRUE(ParseAttachmentKey("ATTACHMENT__", &a, &m, &key));
  EXPECT_EQ(key, "");
  // The prefix is matched with regard to case.
  EXPECT_FALSE(ParseAttachmentKey("attachment__00000002__00000000__AB", &a, &m, &key));
  EXPECT_EQ(AttachmentKey(3, 0, "AB"), "ATTACHMENT__00000003__00000000__AB");
}

// The expected cards are compared whole, blanks included, since a missing value is a single space.
// "Solo  " is therefore the given name, the separating space and the space for the surname. In the
// full card the work address and work number win although the home address and the cell number
// come first, and empty address components leave no stray commas.
TEST(MailContacts, CardsFromVcards) {
  const struct {
    const char* name;
    const char* vcard;
    const char* card;
  } cases[] = {
      {"only a name", "BEGIN:VCARD\nVERSION:3.0\nN:S;G;;;\nEND:VCARD\n",
       " \n\n \nG S\n\n \n\n \n \n"},
      {"all fields, work phone preferred",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nN:Example;Ann;;;\r\nORG:Example "
       "Ltd;Sales\r\n"
       "TITLE:Director\r\nADR;TYPE=home:;;1 Home St;Hometown;;111;CZ\r\n"
       "ADR;TYPE=work:;;2 Work\\, Ave;Worktown;;222;CZ\r\nEMAIL:ann@example.org\r\n"
       "TEL;TYPE=cell:+1 555\r\nTEL;TYPE=work,voice:+1 777\r\nEND:VCARD\r\n",
       "Example Ltd\n\nDirector\nAnn Example\n\n2 Work, Ave, Worktown, 222, CZ\n\n"
       "ann@example.org\n+1 777\n"},
      {"2.1 quoted-printable and folded lines",
       "BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Dvo=C5=99=\nák;Jan\n"
       "ORG:Long company\n  name\nEND:VCARD\n",
       "Long company name\n\n \nJan Dvořák\n\n \n\n \n \n"},
      {"only FN", "BEGIN:VCARD\nVERSION:4.0\nFN:Solo\nEND:VCARD\n",
       " \n\n \nSolo  \n\n \n\n \n \n"},
  };
  for (const auto& c : cases) {
    Contact contact;
    ASSERT_TRUE(ParseVcard(c.vcard, &contact)) << c.name;
    EXPECT_EQ(ContactCard(contact), c.card) << c.name;
  }
  Contact contact;
  EXPECT_FALSE(ParseVcard("FN:not a card\n", &contact));
}

TEST(MailText, CharsetsBecomeUtf8) {
  const struct {
    // The first row splits its literal after "\xe8" because the following "a" is a hex digit and
    // would be taken into the escape.
    std::string bytes;
    // Null stands for a message that declares no charset.
    const char* charset;
    std::string text;
  } cases[] = {
      {"\xe8"
       "aj",
       "iso-8859-2", "čaj"},
      {"caf\xe9", nullptr, "café"},             // not UTF-8: windows-1252
      {"caf\xc3\xa9", "x-unknown-42", "café"},  // unknown charset, valid UTF-8 kept
      {"caf\xe9", "x-unknown-42", "café"},      // unknown charset, windows-1252
      {"ok\xff\xfe", "utf-8", "ok"},            // mislabelled: invalid bytes dropped
      {"\x1b$B$3$s$K$A$O\x1b(B", "iso-2022-jp", "こんにちは"},
  };
  for (const auto& c : cases) {
    std::string text = ToUtf8(c.bytes, c.charset);
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
    // Compares the first c.text.size() bytes; the check above covers the whole result.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.bytes;
  }
}

// Words are looked up one by one, so the test leaves open which white space the tags and the
// no-break space turn into. The contents of script and style elements must vanish along with their
// tags, and entities must be decoded.
TEST(MailText, HtmlBecomesText) {
  std::string text = HtmlToText(
      "<html><head><title>T</title><style>p{color:red}</style></head><body><p>Hello&nbsp;"
      "<b>world</b></p><script>var hidden=1;</script><div>Caf&eacute; line</div></body></html>");
  EXPECT_NE(text.find("Hello"), std::string::npos) << text;
  EXPECT_NE(text.find("world"), std::string::npos);
  EXPECT_NE(text.find("Café line"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(HtmlToText(""), "");
}

// Each row lists words that must appear in the text and words that must not. An HTML part is left
// out only where a multipart/alternative also offers a plain version with something in it, so a
// blank plain version lets the HTML through. An enclosed message contributes its decoded subject
// and sender as well as its body. In the quoted-printable row, =E8 in iso-8859-2 becomes "č" and
// the "=" at the line end joins "soft" and "break".
TEST(MailText, MessageTextPrefersPlainPartsAndReadsEnclosedMessages) {
  const struct {
    const char* name;
    std::string mail;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"alternative: plain only",
       "Subject: a\nContent-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: "
       "text/plain\n\nplainword\n--b\nContent-Type: text/html\n\n<p>htmlword</p>\n--b--\n",
       {"plainword"},
       {"htmlword"}},
      {"html only",
       "Subject: b\nContent-Type: text/html; charset=utf-8\n\n<p>only&amp;html</p>\n",
       {"only&html"},
       {"<p>"}},
      {"plain attachment is text too",
       "Subject: c\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "body\n--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=n.txt\n\n"
       "attachedword\n--b--\n",
       {"body", "attachedword"},
       {}},
      {"enclosed message",
       "Subject: d\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "outer\n--b\nContent-Type: message/rfc822\n\nSubject: =?utf-8?q?inn=C4=9Br?=\nFrom: Bob "
       "<bob@example.org>\n\ninnerword\n--b--\n",
       {"outer", "inněr", "Bob", "innerword"},
       {}},
      {"quoted-printable and base64",
       "Subject: e\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
       "charset=iso-8859-2\nContent-Transfer-Encoding: quoted-printable\n\n=E8aj soft=\nbreak\n"
       "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
           zr::test::Base64("decodedword") + "\n--b--\n",
       {"čaj softbreak", "decodedword"},
       {}},
      // An HTML body is the message's text whatever plain parts are beside it: only the HTML
      // version of an alternative that has a plain one is left out.
      {"html body with a plain attachment",
       "Subject: i\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n"
       "<p>htmlbody</p>\n--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
       "filename=n.txt\n\nattachedword\n--b--\n",
       {"htmlbody", "attachedword"},
       {"<p>"}},
      {"html body with an enclosed message",
       "Subject: j\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n"
       "<p>bouncebody</p>\n--b\nContent-Type: message/rfc822\n\nSubject: sent\n\nsentword\n"
       "--b--\n",
       {"bouncebody", "sent", "sentword"},
       {}},
      {"html alternative in a related part beside an empty plain part",
       "Subject: k\nContent-Type: multipart/related; boundary=r\n\n--r\nContent-Type: "
       "multipart/alternative; boundary=a\n\n--a\nContent-Type: text/html\n\n<b>relatedhtml</b>\n"
       "--a--\n--r\nContent-Type: image/png\n\nxx\n--r\n\n\n--r--\n",
       {"relatedhtml"},
       {}},
      {"alternative: html within a related part beside plain",
       "Subject: l\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: "
       "text/plain\n\nplainversion\n--a\nContent-Type: multipart/related; boundary=r\n\n--r\n"
       "Content-Type: text/html\n\n<p>htmlversion</p>\n--r--\n--a--\n",
       {"plainversion"},
       {"htmlversion"}},
      {"alternative: an empty plain version",
       "Subject: n\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: "
       "text/plain\n\n \n\n--a\nContent-Type: text/html\n\n<p>onlyinhtml</p>\n--a--\n",
       {"onlyinhtml"},
       {"<p>"}},
      // A multipart whose parts never start is read as text, as other readers show it.
      {"multipart without a boundary",
       "Subject: o\nContent-Type: multipart/mixed\n\nunboundedword\n",
       {"unboundedword"},
       {}},
      {"multipart whose boundary never comes",
       "Subject: p\nContent-Type: multipart/mixed; boundary=zz\n\nprologueword only\n",
       {"prologueword only"},
       {}},
      // A Content-Type that is not "type/subtype" is plain text, as no Content-Type is.
      {"unreadable content type",
       "Subject: m\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: "
       "<html>\n\nInvoice notice<br>\n--a--\n",
       {"Invoice notice"},
       {}},
      // A line of only blanks ends the header block as an empty line does.
      {"blank-only line after the headers",
       "Subject: f\nFrom: a@example.org\n \t\nbodyword\n",
       {"bodyword"},
       {}},
      {"blank-only line with CRLF",
       "Subject: g\r\n  \r\nfirst line\r\nsecond\r\n",
       {"first line", "second"},
       {}},
      {"blank-only line after long headers",
       "Subject: h\nX-Long: " + std::string(9000, 'x') + "\n\t\nlatebody\n",
       {"latebody"},
       {}},
  };
  for (const auto& c : cases) {
    GRef<GMimeMessage> message(ParseMessageBytes(c.mail));
    // Stops at the first mail that does not parse, since MessageText would otherwise be given a
    // null message.
    ASSERT_TRUE(message) << c.name;
    std::string text = MessageText(message.get());
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.name;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name;
  }
}

// Members are numbered from 0 in the order they were added. Index 1 is the HTML file, whose markup
// is removed, and index 3 is one past the end and fails.
TEST(MailText, ArchivesAreReadByMember) {
  std::string zip = zr::test::Zip(
      {{"a.txt", "alpha words"}, {"b.html", "<p>beta</p>"}, {"c.bin", std::string("\0\1\2", 3)}});
  std::string name, text;
  ASSERT_TRUE(ArchiveMember(zip, 1, &name, &text));
  EXPECT_EQ(name, "b.html");
  EXPECT_EQ(text, "beta");
  ASSERT_TRUE(ArchiveMember(zip, 2, &name, &text));
  // text still held "beta" from the call before, so this also shows that a member without readable
  // text clears the output while the call succeeds.
  EXPECT_EQ(text, "");
  EXPECT_FALSE(ArchiveMember(zip, 3, &name, &text));
  EXPECT_FALSE(ArchiveMember("not a zip at all", 0, &name, &text));
  std::string all = ArchiveText(zip);
  EXPECT_NE(all.find("alpha words"), std::string::npos);
  EXPECT_NE(all.find("beta"), std::string::npos);
  // A binary member has no text of its own, but its name still belongs to the archive's text.
  EXPECT_NE(all.find("c.bin"), std::string::npos);
}

}  // namespace
}  // namespace zr::mailbridge
