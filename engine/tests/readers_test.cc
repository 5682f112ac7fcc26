// SPDX-License-Identifier: GPL-3.0-or-later
// Document readers on small real fixtures made here (and three legacy office files from Debian
// packages in tests/data), and on truncated, garbage and hostile input.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "damage.h"
#include "make_ole.h"
#include "make_pdf.h"
#include "make_zip.h"
#include "readers.h"
#include "schema.h"
#include "style.h"
#include "zrtest/files.h"
#include "zrtest/process.h"

namespace fs = std::filesystem;

namespace zr::engine {
namespace {

using zr::test::FromUtf8;
using zr::test::MakeZipArchive;

// Builds small documents in memory, reads them and checks the status, text, title and author that
// come back. ReadBuffer takes bytes and an extension, ReadDocument takes a path, and some tests
// call a single reader directly. ReadableCases supplies the good documents for three tests:
// expected content, parts that must stay out, and damaged copies. Tests of bounds start from
// DefaultLimits and tighten one field at a time. Others run the zrtext program as a child process,
// and the last ones cover dates, packed text, key terms and style files.
const char* kContentTypes =
    "<?xml version=\"1.0\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
// Every case that embeds this part must expect the title and author written here; both Docx and
// the presentation without slides do.
const char* kCore =
    "<?xml version=\"1.0\"?><cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Budget 2024</dc:title>"
    "<dc:creator>Eva Nováková</dc:creator></cp:coreProperties>";

// The body goes into the XML unescaped, so the caller must pass well-formed elements. The prefix w
// is declared on the root element here, which is why callers can write w:p and w:t without
// declaring it.
std::string Docx(const std::string& body) {
  return MakeZipArchive(
      {{"[Content_Types].xml", kContentTypes},
       {"word/document.xml",
        "<?xml version=\"1.0\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>" +
            body + "</w:body></w:document>"},
       {"docProps/core.xml", kCore}});
}

struct Case {
  const char* name;
  // A std::string rather than a char pointer, because zip archives and UTF-16 text contain zero
  // bytes that would end a C string early.
  std::string data;
  const char* ext;
  std::string format;
  std::vector<std::string> words;  // each must occur in the text
  // Title and author are compared for equality, not searched for, so a case without them also
  // proves that the reader invents none.
  std::string title;
  std::string author;
};

// Builds all documents anew at each call. A new case is picked up by all three tests that loop
// over the list, so its text must also be free of the strings that SkippedPartsStayOut looks for.
std::vector<Case> ReadableCases() {
  std::vector<Case> cases;
  std::string czech = "Příliš žluťoučký kůň úpěl ďábelské ódy";
  cases.push_back(
      {"utf8 text", "plain words\nsecond line", "txt", "text", {"plain words"}, "", ""});
  // Nothing in these bytes names the charset, so it has to be inferred from them. The letters š, ť
  // and ž tell the candidates apart: ž is byte 9E in windows-1250 but BE in ISO-8859-2, where 9E
  // is a control character. Keep such letters in the sample if it is changed.
  cases.push_back({"windows-1250 text",
                   FromUtf8(czech + ". " + czech + ". Tři čtvrtě na osm.", "WINDOWS-1250"),
                   "txt",
                   "text",
                   {"žluťoučký kůň"},
                   "",
                   ""});
  // The byte order mark is written by hand because converting to UTF-16LE, with the byte order in
  // the name, does not produce one.
  cases.push_back({"utf-16 text",
                   "\xFF\xFE" + FromUtf8("wide text", "UTF-16LE"),
                   "txt",
                   "text",
                   {"wide text"},
                   "",
                   ""});
  // The bytes really are in the charset that the meta element declares, so title, author and body
  // come out right only if the declaration is honoured. The entity &amp; must be decoded to a
  // plain &, while the contents of style and script must not reach the text.
  cases.push_back(
      {"html with declared charset",
       FromUtf8("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                "charset=iso-8859-2\"><title>Zpráva</title><meta name=\"author\" "
                "content=\"Jan Novák\"><style>p{color:red}</style></head><body><p>Účet &amp; "
                "rozpočet</p><script>var hidden=1;</script></body></html>",
                "ISO-8859-2"),
       "html",
       "html",
       {"Účet & rozpočet"},
       "Zpráva",
       "Jan Novák"});
  cases.push_back(
      {"pdf",
       test::MakePdf({"First page words", "Second page words"}, "Annual Report", "Jane Roe"),
       "pdf",
       "pdf",
       {"First page words", "Second page words"},
       "Annual Report",
       "Jane Roe"});
  // The element text:s stands for a space. Without handling it, "Open<text:s/>document" would be
  // indexed as one word, "Opendocument". Title and author come from a separate part, meta.xml.
  cases.push_back(
      {"odt",
       MakeZipArchive(
           {{"mimetype", "application/vnd.oasis.opendocument.text"},
            {"content.xml",
             "<?xml version=\"1.0\"?><office:document-content "
             "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
             "<office:text><text:h>Heading here</text:h><text:p>Open<text:s/>document "
             "paragraph</text:p></office:text></office:body></office:document-content>"},
            {"meta.xml",
             "<?xml version=\"1.0\"?><office:document-meta "
             "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
             "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\"><office:meta>"
             "<dc:title>ODF title</dc:title><meta:initial-creator>Olga</meta:initial-creator>"
             "</office:meta></office:document-meta>"}}),
       "odt",
       "opendocument",
       {"Heading here", "Open document paragraph"},
       "ODF title",
       "Olga"});
  // The end of a paragraph becomes a line break, hence "Word text\nnext". The instrText run holds
  // a field code, which is an instruction to the word processor and not text of the document, so
  // PAGE must not appear.
  cases.push_back({"docx",
                   Docx("<w:p><w:r><w:t>Word text</w:t></w:r><w:r><w:instrText>PAGE"
                        "</w:instrText></w:r></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p>"),
                   "docx",
                   "docx",
                   {"Word text\nnext"},
                   "Budget 2024",
                   "Eva Nováková"});
  // A cell with t="s" holds an index into the shared strings: its 0 stands for "Revenue". No cell
  // refers to index 1, yet "Costs" is expected, so the shared strings are read whole. The cell
  // without t holds its number directly.
  cases.push_back(
      {"xlsx",
       MakeZipArchive(
           {{"[Content_Types].xml", kContentTypes},
            {"xl/workbook.xml", "<workbook/>"},
            {"xl/sharedStrings.xml", "<sst><si><t>Revenue</t></si><si><t>Costs</t></si></sst>"},
            {"xl/worksheets/sheet1.xml",
             "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c><c><v>1234</v></c></row>"
             "</sheetData></worksheet>"}}),
       "xlsx",
       "xlsx",
       {"Revenue", "Costs", "1234"},
       "",
       ""});
  // Slide 10 is stored before slide 2, and "slide10" also sorts before "slide2" as a string. The
  // expected "Second\nTenth" therefore needs the slides ordered by the value of their number.
  cases.push_back(
      {"pptx",
       MakeZipArchive(
           {{"[Content_Types].xml", kContentTypes},
            {"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"},
            {"ppt/slides/slide10.xml", "<sld><a:p xmlns:a=\"a\"><a:t>Tenth</a:t></a:p></sld>"},
            {"ppt/slides/slide2.xml", "<sld><a:p xmlns:a=\"a\"><a:t>Second</a:t></a:p></sld>"}}),
       "pptx",
       "pptx",
       {"Second\nTenth"},
       "",
       ""});
  // A presentation with no slides is still a good document: the read succeeds, and title and
  // author come from the core properties.
  cases.push_back({"pptx without slides",
                   MakeZipArchive({{"[Content_Types].xml", kContentTypes},
                                   {"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"},
                                   {"docProps/core.xml", kCore}}),
                   "pptx",
                   "pptx",
                   {""},
                   "Budget 2024",
                   "Eva Nováková"});
  // Two ways of writing a letter are mixed here. The escape 'e1 is a byte in code page 1250, which
  // gives á. The escape u269 is a Unicode number, which gives č, and the ? after it is a
  // substitute for old readers and must be skipped. Title and author come from the info group; the
  // font table and the group marked as ignorable stay out.
  cases.push_back({"rtf",
                   "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0 Times;}}{\\info{\\title Rich "
                   "title}{\\author Karel}{\\company Hidden Inc}}\\f0 Zelen\\'e1 "
                   "\\u269?aj\\par {\\*\\generator nope}second para}",
                   "rtf",
                   "rtf",
                   {"Zelená čaj\nsecond para"},
                   "Rich title",
                   "Karel"});
  // Sender and subject are encoded words in two different charsets, and the body is
  // quoted-printable in ISO-8859-2, where F9 is ů. The two parts are alternatives of the same
  // message, so the plain one is taken and the HTML one left out; indexing both would count the
  // words twice.
  cases.push_back({"eml",
                   "From: =?UTF-8?Q?Ji=C5=99=C3=AD?= <jiri@example.org>\n"
                   "Subject: =?ISO-8859-2?Q?Pozv=E1nka?=\nDate: Tue, 5 Mar 2002 10:11:12 +0000\n"
                   "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=XX\n\n--XX\n"
                   "Content-Type: text/plain; charset=iso-8859-2\n"
                   "Content-Transfer-Encoding: quoted-printable\n\nSch=F9zka z=EDtra\n--XX\n"
                   "Content-Type: text/html\n\n<p>html copy</p>\n--XX--\n",
                   "eml",
                   "mail",
                   {"Schůzka zítra"},
                   "Pozvánka",
                   "Jiří <jiri@example.org>"});
  // Each line starting with "From " opens a new message. Since the file holds several messages, it
  // has no title or author of its own; each subject is put in the text before its body instead.
  cases.push_back({"mbox",
                   "From a@b Tue Mar  5 10:11:12 2002\nFrom: a@b\nSubject: First one\n\nfirst "
                   "body\n\nFrom c@d Tue Mar  5 10:11:13 2002\nFrom: c@d\nSubject: Second\n\n"
                   "second body\n",
                   "",
                   "mbox",
                   {"First one\nfirst body", "Second\nsecond body"},
                   "",
                   ""});
  // The second string is given in single bytes, where FC is ü, unlike the first, which is UTF-8
  // here. The carriage return in the third must come out as a line break. Title and author are not
  // passed in; they are what MakePpt writes by itself.
  cases.push_back({"ppt",
                   zr::test::MakePpt("Quarterly forecast přehled", "Budget f\xFCr 2024",
                                     "Speaker words\rsecond line"),
                   "ppt",
                   "ppt",
                   {"Quarterly forecast přehled", "Budget für 2024", "Speaker words\nsecond line"},
                   "Slides title",
                   "Petra"});
  // With no plain part to prefer, the HTML body is used and its tags are removed without splitting
  // the words: "only <b>html</b>" reads as "only html".
  cases.push_back({"html-only mail",
                   "From: a@b.c\nSubject: S\nContent-Type: text/html\n\n<p>only <b>html</b></p>",
                   "",
                   "mail",
                   {"only html"},
                   "S",
                   "a@b.c"});
  return cases;
}

TEST(Readers, ReadEachFormat) {
  for (const Case& c : ReadableCases()) {
    Extracted x;
    std::string why;
    // A case that fails to read ends the whole test, so the cases after it are not run until it is
    // mended.
    ASSERT_EQ(ReadBuffer(c.data, c.ext, DefaultLimits(), &x, &why), ReadStatus::kOk)
        << c.name << ": " << why;
    EXPECT_EQ(x.format, c.format) << c.name;
    // Whatever charset the input had, the extracted text has to be UTF-8, since the expected words
    // below are compared as UTF-8 bytes.
    EXPECT_TRUE(IsUtf8(x.text)) << c.name;
    for (const std::string& w : c.words) {
      EXPECT_NE(x.text.find(w), std::string::npos)
          << c.name << ": \"" << w << "\" in \"" << x.text << "\"";
    }
    EXPECT_EQ(x.title, c.title) << c.name;
    EXPECT_EQ(x.author, c.author) << c.name;
  }
}

TEST(Readers, SkippedPartsStayOut) {
  for (const Case& c : ReadableCases()) {
    Extracted x;
    std::string why;
    ASSERT_EQ(ReadBuffer(c.data, c.ext, DefaultLimits(), &x, &why), ReadStatus::kOk) << c.name;
    // Most of these strings are planted in one case each: script, style sheet, field code, font
    // table, RTF generator and the HTML alternative of a mail. All are looked for in each case's
    // text, which keeps the loop simple.
    for (const char* hidden :
         {"hidden", "color:red", "PAGE", "Times", "nope", "html copy", "Click to edit"}) {
      EXPECT_EQ(x.text.find(hidden), std::string::npos) << c.name << ": " << hidden;
    }
  }
}

TEST(Readers, PdfPagesAndDates) {
  Extracted x;
  std::string why;
  ASSERT_EQ(ReadPdf(test::MakePdf({"Alpha", "Beta", "Gamma"}, "T", "A"), DefaultLimits(), &x, &why),
            ReadStatus::kOk);
  // One offset into the text for each page. Stops here if the count is wrong, because the lines
  // below index the vector.
  ASSERT_EQ(x.page_starts.size(), 3u);
  EXPECT_EQ(x.page_starts[0], 0u);
  // A form feed ends each page but the last, so the byte just before the start of a later page
  // must be one. The loop begins at 1 because nothing precedes page 0.
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(x.text[x.page_starts[i] - 1], '\f');
  EXPECT_EQ(x.text.compare(x.page_starts[1], 4, "Beta"), 0);
  EXPECT_EQ(x.text.compare(x.page_starts[2], 5, "Gamma"), 0);
}

// The words of a page come in the order of the page, not of drawing: TeX and other writers draw
// parts of a word out of order (a logo, kerned letters). Reading the text in drawing order would
// index "Wor" and "ld" instead of "world".
TEST(Readers, PdfWordsDrawnOutOfOrder) {
  // "Wor" in 18-point Helvetica is 29 points wide: "ld" is drawn first, right after it.
  std::string content = "BT /F1 18 Tf 101 700 Td (ld) Tj ET BT /F1 18 Tf 72 700 Td (Wor) Tj ET";
  // The objects are numbered from 1 in the order of this list, and references such as "3 0 R" rely
  // on it: 3 is the font, 4 the page and 5 its content. Inserting an object in the middle means
  // renumbering them. The stream length is computed, so the content can change freely.
  std::string pdf = test::AssemblePdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
       "/Resources << /Font << /F1 3 0 R >> >> >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
      "");
  Extracted x;
  std::string why;
  ASSERT_EQ(ReadPdf(pdf, DefaultLimits(), &x, &why), ReadStatus::kOk) << why;
  EXPECT_NE(x.text.find("World"), std::string::npos) << x.text;
}

// Pages that share their fonts are drawn with fonts built once; a page that gives a font name
// to another font, gives a font inline or has another page box must still be read with its own.
// Font 3 is plain Helvetica, font 4 draws "A" as "Z", the inline one draws "A" as "Q".
TEST(Readers, PdfFontsSharedAcrossPages) {
  const std::string portrait = "[0 0 612 792]", landscape = "[0 0 792 612]";
  // Draws the same three letters each time. What they read as depends on the font: Differences [65
  // /Z] gives code 65, the letter A, the shape Z, so "ABA" becomes "ZBZ". The text read back thus
  // tells which font was used.
  auto show = [](const char* font, int x, int y) {
    return "BT /" + std::string(font) + " 18 Tf " + std::to_string(x) + " " + std::to_string(y) +
           " Td (ABA) Tj ET ";
  };
  // Order matters in this table. Each page is read after those above it, so a font kept from an
  // earlier page under the same name shows up as the wrong letters. Moving or removing a row can
  // take away the change of font that the next row tests.
  struct Page {
    std::string box, fonts, content;
    std::vector<std::string> words, not_words;
  } pages[] = {
      {portrait, "/F1 3 0 R", show("F1", 72, 700), {"ABA"}, {"ZBZ"}},
      // A font new to the run, beside a known one.
      {portrait,
       "/F1 3 0 R /F2 4 0 R",
       show("F1", 72, 700) + show("F2", 72, 600),
       {"ABA", "ZBZ"},
       {}},
      // F1 now names font 4.
      {portrait, "/F1 4 0 R", show("F1", 72, 700), {"ZBZ"}, {"ABA"}},
      // And font 3 again.
      {portrait, "/F1 3 0 R", show("F1", 72, 700), {"ABA"}, {"ZBZ"}},
      {portrait,
       "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
       "/Encoding << /Differences [65 /Q] >> >>",
       show("F1", 72, 700),
       {"QBQ"},
       {"ABA"}},
      {portrait, "/F1 3 0 R", show("F1", 72, 700), {"ABA"}, {}},
      // Right of a portrait page's edge: only a landscape page holds it.
      {landscape, "/F1 3 0 R", show("F1", 650, 300), {"ABA"}, {}},
  };
  const size_t n = std::size(pages);
  // The second object, the page tree, is left empty for now, as it must list pages whose numbers
  // are not known yet. It holds its place so that fonts get numbers 3 and 4, and is filled in
  // after the loop.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                                   "/Encoding << /Differences [65 /Z] >> >>"};
  std::string kids;
  for (const Page& p : pages) {
    // Object numbers start at 1, so the next object gets size + 1. With four objects in the list
    // the first page is 5 and its content 6, the second page 7 and 8. The page must be pushed
    // before its content for this to hold.
    size_t page_obj = objs.size() + 1;
    kids += std::to_string(page_obj) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + p.box + " /Contents " +
                   std::to_string(page_obj + 1) + " 0 R /Resources << /Font << " + p.fonts +
                   " >> >> >>");
    objs.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content +
                   "\nendstream");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  Extracted x;
  std::string why;
  ASSERT_EQ(ReadPdf(test::AssemblePdf(objs, ""), DefaultLimits(), &x, &why), ReadStatus::kOk)
      << why;
  ASSERT_EQ(x.page_starts.size(), n);
  for (size_t i = 0; i < n; ++i) {
    // A page runs up to the start of the next one, and the last page to the end of the text.
    // Checking each page's slice matters because "ABA" occurs on several pages and would be found
    // in the whole text anyway.
    size_t end = i + 1 < n ? x.page_starts[i + 1] : x.text.size();
    std::string text = x.text.substr(x.page_starts[i], end - x.page_starts[i]);
    for (const std::string& w : pages[i].words) {
      EXPECT_NE(text.find(w), std::string::npos) << "page " << i + 1 << ": " << text;
    }
    // Catches a font carried over from another page: page 3 must read "ZBZ" and not the "ABA" that
    // font 3 would give.
    for (const std::string& w : pages[i].not_words) {
      EXPECT_EQ(text.find(w), std::string::npos) << "page " << i + 1 << ": " << text;
    }
  }
}

std::string Fixture(const char* name) { return std::string(ZR_TEST_DATA) + "/" + name; }

// A PDF that needs a password is refused as encrypted; one encrypted only against changes (an
// owner password, no user password) is read.
TEST(Readers, PdfEncryption) {
  for (const char* name : {"locked.pdf", "owner_only.pdf"}) {
    bool locked = std::string(name) == "locked.pdf";
    std::string data = test::ReadFile(Fixture(name));
    // A missing fixture is reported as such here, instead of looking like a failure of the PDF
    // reader.
    ASSERT_FALSE(data.empty()) << name;
    Extracted x;
    std::string why;
    ReadStatus st = ReadPdf(data, DefaultLimits(), &x, &why);
    if (locked) {
      EXPECT_EQ(st, ReadStatus::kUnsupported) << name;
      // The exact reason matters beyond this test: the tests of zrtext expect the same words from
      // the program.
      EXPECT_EQ(why, "encrypted PDF") << name;
    } else {
      ASSERT_EQ(st, ReadStatus::kOk) << name << ": " << why;
      EXPECT_NE(x.text.find("Sealed words"), std::string::npos) << x.text;
      EXPECT_EQ(x.title, "Sealed");
    }
  }
}

// zrtext, the program: the text on standard output, or the reason and status 1; status 2 for
// wrong arguments. The extension only helps: a PDF named .txt is still read as a PDF.
TEST(Readers, ZrtextProgram) {
  // The process number keeps test runs side by side from using the same file. The extension
  // deliberately disagrees with the contents.
  const std::string renamed =
      (std::filesystem::temp_directory_path() / ("zrtext-" + std::to_string(getpid()) + ".txt"))
          .string();
  // Overwriting is needed because an interrupted run may have left a file of this name, and
  // process numbers are reused.
  std::filesystem::copy_file(Fixture("owner_only.pdf"), renamed,
                             std::filesystem::copy_options::overwrite_existing);
  struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // found in the output ("" : the output is empty)
    const char* err;  // found in the error output ("" : it is empty)
  } cases[] = {
      {{Fixture("owner_only.pdf")}, 0, "Sealed words", ""},
      {{renamed}, 0, "Sealed words", ""},
      {{Fixture("locked.pdf")}, 1, "", "encrypted PDF"},
      {{Fixture("no-such-file.pdf")}, 1, "", "zrtext: "},
      {{}, 2, "", "usage: zrtext FILE"},
      {{Fixture("owner_only.pdf"), "extra"}, 2, "", "usage: zrtext FILE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZRTEXT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::RunResult r = test::Run(argv);
    std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
    // Checks the exit status, so a program killed by a signal fails too instead of passing for one
    // that reported an error.
    EXPECT_TRUE(r.Exited(c.status)) << what << ": " << r.Describe();
    if (*c.out == '\0') {
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    }
    // The two streams are kept apart: a successful read writes nothing to the error output, and a
    // failed one writes no text to the standard output that a caller could take for the document.
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    }
  }
  // The checks in the loop are EXPECTs, which carry on after a failure, so a failed case still
  // reaches this clean-up.
  std::filesystem::remove(renamed);
}

// zrtext --serve: one answer per request ("STATUS LENGTH" and the text or the reason), in order,
// until the end of its input; a malformed request ends it with status 1.
TEST(Readers, ZrtextServesFileAfterFile) {
  // A request is the length of the path in bytes, a line break, and the path with nothing after
  // it. The next request follows directly, so a wrong length would throw the rest of the input out
  // of step.
  auto request = [](const std::string& path) { return std::to_string(path.size()) + "\n" + path; };
  test::RunOptions options;
  // A good file comes first and again last, with two failures between them, to show that a refused
  // file neither ends the service nor affects a later answer.
  options.input = request(Fixture("owner_only.pdf")) + request(Fixture("locked.pdf")) +
                  request(Fixture("no-such-file.pdf")) + request(Fixture("owner_only.pdf"));
  test::RunResult r = test::Run({ZRTEXT_BIN, "--serve"}, options);
  ASSERT_TRUE(r.Exited(0)) << r.Describe() << ": " << r.err;
  std::vector<std::pair<int, std::string>> answers;
  // A view into r.out that shrinks as answers are taken off. The answers are copied out as
  // strings, which matters because r is assigned again further down.
  std::string_view out = r.out;
  while (!out.empty()) {
    size_t blank = out.find(' '), nl = out.find('\n');
    // If the blank is missing, find returns npos, which is not less than nl, so this one test
    // covers a missing blank, a missing line break and the two in the wrong order.
    ASSERT_TRUE(blank < nl && nl != std::string_view::npos) << out;
    // For "0 5\nhello" the blank is at 1 and the line break at 3, so the length is the one
    // character at 2. The text starts at 4, and 9 bytes are removed before the next round.
    size_t length = std::stoul(std::string(out.substr(blank + 1, nl - blank - 1)));
    // Checked before cutting, since substr would quietly return less than the announced length and
    // hide a short answer.
    ASSERT_LE(nl + 1 + length, out.size()) << out;
    answers.emplace_back(std::stoi(std::string(out.substr(0, blank))),
                         std::string(out.substr(nl + 1, length)));
    out.remove_prefix(nl + 1 + length);
  }
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[0].first, 0);
  EXPECT_NE(answers[0].second.find("Sealed words"), std::string::npos) << answers[0].second;
  EXPECT_EQ(answers[1], std::make_pair(1, std::string("encrypted PDF")));
  EXPECT_EQ(answers[2].first, 1);
  EXPECT_NE(answers[2].second, "");
  EXPECT_EQ(answers[3], answers[0]) << "a file read after others gives the same text";

  // "twelve" stands where the decimal length belongs. Once a length cannot be read, the start of
  // the next request is unknown, so the program has to stop rather than skip ahead.
  options.input = request(Fixture("owner_only.pdf")) + "twelve\n" + Fixture("owner_only.pdf");
  r = test::Run({ZRTEXT_BIN, "--serve"}, options);
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.out.substr(0, 2), "0 ") << "the request before the malformed one was answered";
  EXPECT_NE(r.err.find("malformed request"), std::string::npos) << r.err;
}

// Reads from a path because the Word converter works on a file; the same kind of document held in
// memory is refused, as PowerPointRecords shows. The test needs the converters installed on the
// machine.
TEST(Readers, LegacyOfficeThroughConverters) {
  struct {
    const char* file;
    const char* ext;
    const char* word;
  } cases[] = {{"report.doc", "doc", "Predicting Gene Ontology"},
               {"test97.xls", "xls", "This Data is 'ASC Only'"},
               {"mixed_endian.ppt", "ppt", "Mixed Endianness Example"}};
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    ASSERT_EQ(ReadDocument(Fixture(c.file), c.ext, DefaultLimits(), &x, &why), ReadStatus::kOk)
        << c.file << ": " << why;
    // Prints just the first 300 bytes on failure, as a whole converted document would bury the
    // message.
    EXPECT_NE(x.text.find(c.word), std::string::npos) << c.file << ": " << x.text.substr(0, 300);
  }
}

// Mail shapes seen in real mail, each with its body words: a header ended by a line holding
// only a blank, a message/rfc822 top-level part, a lone text part marked as an attachment, a
// text part after a picture, and a forwarded message inside a mixed message.
TEST(Readers, MailBodiesInEveryShape) {
  // Leaves the header open on purpose: each case adds its own Content-Type and the line that ends
  // the header. The inner message, by contrast, is complete with its blank line.
  const std::string head = "From: Ana <ana@example.org>\nSubject: Shape\nMIME-Version: 1.0\n";
  const std::string inner =
      "From: Bob <bob@example.org>\nSubject: Inner subject\nContent-Type: text/plain\n\n"
      "forwarded body words\n";
  struct {
    const char* name;
    // In the case without part headers, the boundary is followed at once by an empty line. Such a
    // part is plain text by the MIME rules, so its words must be found. For a forwarded message
    // the inner subject is expected in the text too, because it belongs to the content of the
    // outer one.
    std::string data;
    std::vector<std::string> words;
  } cases[] = {
      {"header ended by a blank line holding a space",
       head + "Content-Type: text/plain\n \nfirst body line\nsecond body line\n",
       {"first body line\nsecond body line"}},
      {"header ended by a line holding a tab, CRLF line ends",
       "From: a@b.c\r\nSubject: Tabbed\r\n\t\r\ncrlf body words\r\n",
       {"crlf body words"}},
      {"message/rfc822 at the top",
       head + "Content-Type: message/rfc822\n\n" + inner,
       {"Inner subject", "forwarded body words"}},
      {"lone text part marked as an attachment",
       head + "Content-Type: text/plain; charset=utf-8\nContent-Disposition: attachment; "
              "filename=\"notes.txt\"\n\nattached note words\n",
       {"attached note words"}},
      {"text part after a picture, without headers",
       head + "Content-Type: multipart/mixed; boundary=BB\n\n--BB\nContent-Type: image/png\n"
              "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--BB\n\ntext after "
              "picture\n--BB--\n",
       {"text after picture"}},
      {"text part after a picture, as a gateway of phone messages writes it",
       head +
           "Content-Type: multipart/mixed; boundary=BB\n\n--BB\nContent-Type: image/jpeg; "
           "name=IMG_0001.jpg\nContent-Disposition: attachment; filename=IMG_0001.jpg\n"
           "Content-Transfer-Encoding: base64\n\n/9j/4AAQ\n--BB\nContent-Type: text/plain; "
           "charset=utf-8; name=text_0.txt\nContent-Disposition: attachment; filename=text_0.txt\n"
           "\nmessage from the phone\n--BB--\n",
       {"message from the phone"}},
      {"forwarded message in a mixed message",
       head +
           "Content-Type: multipart/mixed; boundary=BB\n\n--BB\nContent-Type: text/plain\n\n"
           "see below\n--BB\nContent-Type: message/rfc822\n\n" +
           inner + "--BB--\n",
       {"see below", "Inner subject", "forwarded body words"}},
  };
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    ASSERT_EQ(ReadBuffer(c.data, "eml", DefaultLimits(), &x, &why), ReadStatus::kOk)
        << c.name << ": " << why;
    for (const std::string& w : c.words) {
      EXPECT_NE(x.text.find(w), std::string::npos)
          << c.name << ": \"" << w << "\" in \"" << x.text << "\"";
    }
  }
}

// PowerPoint files are read from their records, whatever the file is called; lengths that run
// past their container, odd UTF-16 lengths and deep nesting end the walk without harm.
TEST(Readers, PowerPointRecords) {
  using zr::test::PptChars;
  using zr::test::PptContainer;
  using zr::test::PptRecord;
  std::string ppt = zr::test::MakePpt("Written by an office suite", "plain bytes", "second slide");
  // The name and the extension passed below both say Word while the contents are PowerPoint. The
  // read must go by the contents, which the check for format "ppt" proves.
  std::string file =
      (fs::temp_directory_path() / ("zr-slides-" + std::to_string(getpid()) + ".doc")).string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(file, std::ios::binary) << ppt;
  Extracted x;
  std::string why;
  ASSERT_EQ(ReadDocument(file, "doc", DefaultLimits(), &x, &why), ReadStatus::kOk) << why;
  fs::remove(file);
  EXPECT_EQ(x.format, "ppt");
  // Compares the whole text, so any additional text from the file's records would fail the test as
  // well.
  EXPECT_EQ(x.text, "Written by an office suite\nplain bytes\nsecond slide");

  std::string nested = PptChars("deep");
  // Wraps the text 200 containers deep, which is further than the walk follows. The case expects a
  // successful read with no text, so the depth bound cuts off that branch and is not an error.
  for (int i = 0; i < 200; ++i) nested = PptContainer(0x0FF0, {nested});
  std::string overlong = PptChars("kept") + PptRecord(0x0FA0, "ab");
  // The atom holds "ab", two bytes that form a single UTF-16 unit. With one byte cut off no whole
  // unit is left, so just the text of the atom before it remains.
  overlong.resize(overlong.size() - 1);  // the last atom claims a byte more than there is
  struct {
    const char* name;
    // Strings containing zero bytes are built with an explicit length, since a plain literal would
    // stop at the first zero. The cut container keeps 16 + 6 bytes: two record headers of 8 bytes
    // and three UTF-16 units of the text, hence "ins". The odd length of 5 gives two units, "ok",
    // and the stray fifth byte is dropped.
    std::string stream;
    std::string want;
  } cases[] = {
      {"empty stream", "", ""},
      {"header cut short", std::string("\x0F\0\xF0\x0F\xFF", 5), ""},
      {"container longer than the stream",
       PptRecord(0x0FF0, PptChars("inside"), true).substr(0, 16 + 6), "ins"},
      {"odd UTF-16 length", PptRecord(0x0FA0, std::string("o\0k\0!", 5)), "ok"},
      {"atom running past the end", overlong, "kept"},
      {"deeper than the walk goes", nested, ""},
      {"only blanks", PptChars(" \r\v ") + zr::test::PptBytes("\t"), ""},
      {"repeated text counted once", PptChars("same") + PptChars("same") + PptChars("other"),
       "same\nother"},
  };
  for (auto& c : cases) {
    std::string text;
    // Damage inside the stream is not reported: every case here gives kOk with whatever text could
    // be recovered.
    EXPECT_EQ(PowerPointText(c.stream, DefaultLimits(), &text, &why), ReadStatus::kOk) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }
  ReadLimits small = DefaultLimits();
  // The text below has 21 characters, so the limit of 10 must refuse it rather than return its
  // beginning.
  small.max_text = 10;
  std::string text;
  EXPECT_EQ(PowerPointText(PptChars("longer than ten bytes"), small, &text, &why),
            ReadStatus::kTooLarge);
  // A compound file of another program, and Word streams held in memory (antiword needs a file).
  EXPECT_EQ(
      ReadBuffer(zr::test::MakeOle({{"VisioDocument", "x"}}), "vsd", DefaultLimits(), &x, &why),
      ReadStatus::kUnsupported);
  EXPECT_EQ(
      ReadBuffer(zr::test::MakeOle({{"WordDocument", "x"}}), "doc", DefaultLimits(), &x, &why),
      ReadStatus::kUnsupported);
}

TEST(Readers, TruncatedGarbageAndForeignFilesAreRejected) {
  std::string pdf = test::MakePdf({"Some words"}, "T", "A");
  std::string docx = Docx("<w:p><w:r><w:t>Word text</w:t></w:r></w:p>");
  std::string garbage;
  // Noise that is the same in every run. Since 7919 is odd, any 256 steps in a row give each byte
  // value exactly once, starting 0, 239, 222, so the data holds zero and control bytes throughout.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  struct {
    const char* name;
    std::string data;
    const char* ext;
    // The cases separate two kinds of refusal: kUnsupported when the bytes are no format the
    // readers know, such as noise or a zip without office parts, and kMalformed when the format is
    // recognised but the document is broken or cut.
    ReadStatus want;
  } cases[] = {
      {"binary noise", garbage, "txt", ReadStatus::kUnsupported},
      {"elf header",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "", ReadStatus::kUnsupported},
      {"pdf cut after the header", pdf.substr(0, 40), "pdf", ReadStatus::kMalformed},
      {"pdf without pages",
       "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF", "pdf",
       ReadStatus::kMalformed},
      {"docx cut in half", docx.substr(0, docx.size() / 2), "docx", ReadStatus::kMalformed},
      {"zip that is no office file", MakeZipArchive({{"a.txt", "x"}}), "zip",
       ReadStatus::kUnsupported},
      {"docx with broken xml",
       MakeZipArchive(
           {{"[Content_Types].xml", kContentTypes}, {"word/document.xml", "<w:document><w:b"}}),
       "docx", ReadStatus::kMalformed},
      {"rtf cut short", "{\\rtf1\\ansi {\\b bold", "rtf", ReadStatus::kMalformed},
      {"rtf nested without end", "{\\rtf1" + std::string(100000, '{'), "rtf",
       ReadStatus::kMalformed},
  };
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    EXPECT_EQ(ReadBuffer(c.data, c.ext, DefaultLimits(), &x, &why), c.want) << c.name;
    // Every refusal must also say why, as callers such as zrtext show that reason to the user.
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // A file that claims to be a legacy Word document but is not: the converter fails.
  std::string fake =
      (fs::temp_directory_path() / ("zr-fake-" + std::to_string(getpid()) + ".doc")).string();
  // Eight bytes of compound file signature followed by noise: enough to be taken for a legacy
  // office file, with nothing behind it that could be converted.
  std::ofstream(fake, std::ios::binary)
      << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << garbage;
  Extracted x;
  std::string why;
  EXPECT_EQ(ReadDocument(fake, "doc", DefaultLimits(), &x, &why), ReadStatus::kMalformed) << why;
  fs::remove(fake);
  // A file that cannot be opened has its own status, so it is not mistaken for a broken document.
  EXPECT_EQ(ReadDocument("/nonexistent/file.txt", "txt", DefaultLimits(), &x, &why),
            ReadStatus::kIoError);
}

TEST(Readers, HostileInputIsBounded) {
  // Entities are not expanded: the "billion laughs" stays a few bytes of text.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"hahahahaha\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
      "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><w:document xmlns:w=\"w\"><w:p><w:t>&d;&d;&d;"
      "</w:t></w:p></w:document>";
  std::string bomb =
      MakeZipArchive({{"[Content_Types].xml", kContentTypes}, {"word/document.xml", laughs}});
  Extracted x;
  std::string why;
  ReadStatus st = ReadBuffer(bomb, "docx", DefaultLimits(), &x, &why);
  // Either outcome is accepted, because what counts is the size of the text. Expanded, a is 10
  // bytes, b 100, c 1000 and d 10000, so three of d would give 30000 bytes, far above the 1000
  // allowed below.
  EXPECT_TRUE(st == ReadStatus::kOk || st == ReadStatus::kMalformed);
  EXPECT_LT(x.text.size(), 1000u);

  std::string nested;
  // None of the 50000 elements is closed, which HTML tolerates. A reader that calls itself for
  // each level could run out of stack here.
  for (int i = 0; i < 50000; ++i) nested += "<div>";
  nested += "deep";
  // Starts from an empty result, so nothing of the previous read is left in it.
  x = Extracted{};
  EXPECT_EQ(ReadBuffer("<html><body>" + nested, "html", DefaultLimits(), &x, &why),
            ReadStatus::kOk);
}

// Peak memory (KiB) of reading data in a child process, above what the process held at the fork.
long ChildReadKiB(const std::string& data, const ReadLimits& limits, ReadStatus* status) {
  // Takes the number from the VmRSS line, which the kernel gives in KiB: the six characters of the
  // name are skipped, stol passes over the blanks and stops at the unit. Without such a line the
  // result is 0, and the whole peak of the child then counts as its growth.
  auto resident = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  long before = resident();
  // The peak that the kernel records for a process does not go down again, so measuring in the
  // test process would include earlier tests. A child has a peak of its own.
  pid_t pid = fork();
  if (pid == 0) {
    Extracted x;
    std::string why;
    // _exit leaves at once, without running exit handlers or flushing buffers copied from the
    // parent, which could print test output twice. The read status travels as the exit code, so
    // its values have to fit in 8 bits.
    _exit(static_cast<int>(ReadBuffer(data, "docx", limits, &x, &why)));
  }
  int wstatus = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child. The usage of all children together would include
  // programs run by other tests.
  EXPECT_EQ(wait4(pid, &wstatus, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  *status = static_cast<ReadStatus>(WEXITSTATUS(wstatus));
  // On Linux ru_maxrss is in KiB, the same unit as VmRSS, so the two can be subtracted.
  return usage.ru_maxrss - before;
}

// A part of millions of empty elements (a few KiB zipped) is read as a stream: memory stays
// small, the element bound and the time limit stop it inside the part.
TEST(Readers, ElementBombIsStoppedInsideThePart) {
  std::string elements;
  // Room for 12582912 bytes, enough for the 3 million elements of 4 bytes, so the string does not
  // grow in steps and is not copied.
  elements.reserve(3u << 22);
  for (int i = 0; i < 3000000; ++i) elements += "<a/>";
  std::string bomb = Docx("<w:p><w:t>before</w:t></w:p>" + elements);
  // Checks the premise of the test: about 12 MB of XML must pack into less than 200 KiB, so that
  // the size of the file gives no hint of the work inside.
  ASSERT_LT(bomb.size(), 200u << 10);

  ReadStatus status = ReadStatus::kOk;
  long kib = ChildReadKiB(bomb, DefaultLimits(), &status);
  EXPECT_EQ(status, ReadStatus::kOk) << "3 million elements are within the bounds";
  // The bound is 128 MiB of growth, about ten times the XML itself, which leaves room for buffers
  // but not for an object per element.
  EXPECT_LT(kib, 128 * 1024) << "a tree of the part would take gigabytes";

  ReadLimits few = DefaultLimits();
  few.max_elements = 100000;
  Extracted x;
  std::string why;
  EXPECT_EQ(ReadBuffer(bomb, "docx", few, &x, &why), ReadStatus::kTooLarge);

  ReadLimits soon = DefaultLimits();
  // The deadline is a point in time, not a duration, so it is set after the bomb is built and just
  // before the read; otherwise it would have passed before the read began.
  soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  auto started = std::chrono::steady_clock::now();
  x = Extracted{};
  EXPECT_EQ(ReadBuffer(bomb, "docx", soon, &x, &why), ReadStatus::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "the time limit is checked while the part is read";
}

// An HTML page of millions of elements is read without a tree of it, within its bounds.
TEST(Readers, HtmlOfManyElementsIsReadAsAStream) {
  std::string page = "<html><head><title>Many</title></head><body><p>first words</p>";
  // The words before and after the million empty elements show that the page was read to its end
  // and not abandoned on the way.
  for (int i = 0; i < 1000000; ++i) page += "<b></b>";
  page += "<p>last words</p></body></html>";
  Extracted x;
  std::string why;
  // Times the full read on this machine; the check of the time limit at the end uses it as its
  // yardstick.
  auto whole_started = std::chrono::steady_clock::now();
  ASSERT_EQ(ReadBuffer(page, "html", DefaultLimits(), &x, &why), ReadStatus::kOk) << why;
  auto whole = std::chrono::steady_clock::now() - whole_started;
  EXPECT_EQ(x.title, "Many");
  EXPECT_NE(x.text.find("first words"), std::string::npos);
  EXPECT_NE(x.text.find("last words"), std::string::npos);

  ReadLimits few = DefaultLimits();
  // Ten thousand elements against more than a million in the page, so the bound is reached early
  // in the body.
  few.max_elements = 10000;
  EXPECT_EQ(ReadBuffer(page, "html", few, &x, &why), ReadStatus::kTooLarge);
  ReadLimits soon = DefaultLimits();
  soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadBuffer(page, "html", soon, &x, &why), ReadStatus::kTimeout);
  // Measured against the whole read, so that a slow build (a sanitizer) does not fail it: the
  // limit is checked between chunks, a small part of the page each.
  EXPECT_LT(std::chrono::steady_clock::now() - started, whole / 2)
      << "the time limit is checked while the page is read";
}

// Damaged copies of every fixture (bytes flipped, cut short, runs duplicated) are read without a
// crash, and whatever text comes out is UTF-8.
TEST(Readers, DamagedCopiesNeverCrash) {
  zr::test::Damager damage(12345);
  for (const Case& c : ReadableCases()) {
    for (int round = 0; round < 150; ++round) {
      // Each round damages a new copy of the intact document, so damage does not pile up and a
      // failure can be pinned to one case and round.
      std::string data = damage.Copy(c.data);
      Extracted x;
      std::string why;
      // Any refusal is a fair answer to damaged input; what fails the test is a crash or a
      // successful read whose text is not UTF-8.
      if (ReadBuffer(data, c.ext, DefaultLimits(), &x, &why) == ReadStatus::kOk) {
        EXPECT_TRUE(IsUtf8(x.text)) << c.name << " round " << round;
      }
    }
  }
}

TEST(Readers, TextAndTimeLimits) {
  ReadLimits small = DefaultLimits();
  small.max_text = 100;
  // Ten times the limit in letters alone, so each format goes over it by its text, however its
  // markup is counted.
  std::string big(1000, 'a');
  struct {
    const char* name;
    std::string data;
    const char* ext;
  } cases[] = {{"text", big, "txt"},
               {"html", "<html><body><p>" + big + "</p></body></html>", "html"},
               {"rtf", "{\\rtf1 " + big + "}", "rtf"},
               {"docx", Docx("<w:p><w:t>" + big + "</w:t></w:p>"), "docx"},
               {"mail", "From: a@b\nSubject: s\n\n" + big, "eml"}};
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    // Text over the limit is refused as a whole, so a caller never takes the first 100 bytes for
    // the complete document.
    EXPECT_EQ(ReadBuffer(c.data, c.ext, small, &x, &why), ReadStatus::kTooLarge) << c.name;
  }
  // A converter that does not finish is killed at the deadline.
  ReadLimits quick = DefaultLimits();
  quick.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  std::string out, why;
  EXPECT_EQ(RunConverter({"sleep", "20"}, quick, &out, &why), ReadStatus::kTimeout);
  // The converter would sleep for 20 seconds. Returning within 5 shows that it was ended, not
  // waited for, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A converter that is not installed counts as a format that cannot be read here, not as a fault
  // of the document or of the disk.
  EXPECT_EQ(RunConverter({"/nonexistent/converter"}, DefaultLimits(), &out, &why),
            ReadStatus::kUnsupported);
  // A path starting with "-" reaches the converter as a path, not as an option.
  EXPECT_EQ(RunConverter({"printf", "%s", "-n"}, DefaultLimits(), &out, &why), ReadStatus::kOk);
}

TEST(Schema, NormaliseDate) {
  struct {
    const char* in;
    // The order matters just for dates written all in digits with the year last: "03/05/2002"
    // under MDY is 5 March. A month name or a leading year settles the matter, so the ISO date
    // keeps its meaning even under DMY.
    const char* order;
    // A missing time becomes midnight and missing seconds become 00, so results have one fixed
    // width and sort as strings in order of time. An unknown month name or a month 13 gives an
    // empty result, not a guess.
    const char* want;
  } cases[] = {
      {"05-Mar-2002 10:11:12", "MDY", "2002-03-05T10:11:12"},
      {"2002-03-05", "MDY", "2002-03-05T00:00:00"},
      {"2002-03-05T10:11:12", "DMY", "2002-03-05T10:11:12"},
      {"Tue, 5 Mar 2002 10:11:12 +0000", "MDY", "2002-03-05T10:11:12"},
      {"03/05/2002", "MDY", "2002-03-05T00:00:00"},
      {"05.03.2002 08:09", "DMY", "2002-03-05T08:09:00"},
      {"2002/03/05", "YMD", "2002-03-05T00:00:00"},
      {"31-Foo-2002", "MDY", ""},
      {"13/13/2002", "MDY", ""},
      {"not a date", "MDY", ""},
      {"", "MDY", ""},
  };
  for (auto& c : cases) EXPECT_EQ(NormaliseDate(c.in, c.order), c.want) << c.in;
}

TEST(Schema, CompressedTextRoundTripsAndRejectsDamage) {
  std::string text = "Žluťoučký kůň " + std::string(10000, 'x');
  std::string packed = CompressText(text);
  std::string back;
  ASSERT_TRUE(DecompressText(packed, &back));
  EXPECT_EQ(back, text);
  // Half of the packed bytes must be refused outright, rather than give back the part of the text
  // that could still be unpacked.
  EXPECT_FALSE(DecompressText(packed.substr(0, packed.size() / 2), &back));
  EXPECT_FALSE(DecompressText("ZT1\n99999999999\nxx", &back));
  EXPECT_FALSE(DecompressText("plain", &back));
  EXPECT_EQ(KeyTerm("/a/b"), "Q/a/b");
  std::string long_key(300, 'k');
  // Terms have to stay short, so a key of 300 bytes is replaced by a hash.
  EXPECT_LE(KeyTerm(long_key).size(), 200u);
  // The two keys differ just in their last byte. Cutting the key to length would give both the
  // same term, and two documents would be taken for one.
  EXPECT_NE(KeyTerm(long_key), KeyTerm(long_key + "x"));
  // Key terms turn back into keys, except the hash of a long key.
  std::string key;
  // The 200-byte key is still stored as it is and comes back whole, unlike the 300-byte one below.
  // The third key is short but odd in form, and must come back unchanged too.
  for (const std::string& k : {std::string("/a/b"), std::string(200, 'k'), std::string("H#")}) {
    ASSERT_TRUE(KeyOfTerm(KeyTerm(k), &key)) << k;
    EXPECT_EQ(key, k);
  }
  EXPECT_FALSE(KeyOfTerm(KeyTerm(long_key), &key));
  EXPECT_FALSE(KeyOfTerm("", &key));
  // A term that does not start with the Q of key terms is refused, so other terms of an index
  // cannot be taken for document keys.
  EXPECT_FALSE(KeyOfTerm("Xnot-a-key-term", &key));
}

TEST(Style, ParsesDirectivesAndReportsErrors) {
  Style s;
  std::string error;
  ASSERT_TRUE(
      ParseStyle("# c\nname mine\nfield Folder keyword\nfield Title text\nfield N number\n"
                 "filter pdf,PS plug.so entry -Opt conv.so\ngateway gw\nmap Title N\n",
                 "t", "d", &s, &error))
      << error;
  EXPECT_EQ(s.name, "mine");
  EXPECT_EQ(s.gateway, "gw");
  ASSERT_NE(s.Find("Folder"), nullptr);
  // New fields get slots in the order they are declared, starting at kFirstStyleSlot. Title stands
  // between the two new ones but keeps its built-in slot and uses up no number, so N gets the very
  // next one.
  EXPECT_EQ(s.Find("Folder")->slot, kFirstStyleSlot);
  EXPECT_EQ(s.Find("Title")->slot, kSlotTitle);  // built-in kept
  EXPECT_EQ(s.Find("N")->slot, kFirstStyleSlot + 1);
  ASSERT_EQ(s.filters.size(), 1u);
  // The list is split at the comma and put in lower case, so "PS" is found as "ps". The arguments
  // after it keep their case and spacing, as "-Opt" shows.
  EXPECT_EQ(s.filters[0].extensions, (std::vector<std::string>{"pdf", "ps"}));
  EXPECT_EQ(s.filters[0].args, "plug.so entry -Opt conv.so");
  struct {
    const char* text;
    // The first argument after the text names the source in messages, here "t", followed by the
    // line number. Lines count from 1 and empty ones count too, so the filter after two empty
    // lines is reported at 3.
    const char* error;
  } bad[] = {{"field X colour\n", "t:1: expected: field"},
             {"\n\nfilter pdf\n", "t:3: expected: filter"},
             {"frobnicate\n", "t:1: unknown directive"},
             {"gateway\n", "t:1: gateway without a name"}};
  for (auto& b : bad) {
    EXPECT_FALSE(ParseStyle(b.text, "t", "d", &s, &error)) << b.text;
    // Finding the text at position 0 makes this a test of the beginning, so the rest of the
    // message is free to change.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace zr::engine
