// SPDX-License-Identifier: GPL-3.0-or-later
// Searching through a real zrserver: the request fields of a search, result windows, the cached
// search, the document view with its hit marks, the PDF view and the open action.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "make_pdf.h"
#include "server_fixture.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;

// A one-page PDF whose page shows |text|.
std::string MakePdf(const std::string& text) {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string content = "BT /F1 18 Tf 72 700 Td (" + text + ") Tj ET";
  objs[3] =
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  return AssemblePdf(objs, "");
}

class SearchServerTest : public ServerTest {
 protected:
  // The shipped pages (results, document view) of both languages beside the test's own
  // templates.
  void SetUp() override {
    ServerTest::SetUp();
    for (const char* language : {"en", "cs"}) {
      for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / language)) {
        fs::path to = home_ / "templates" / language / e.path().filename();
        fs::create_directories(to.parent_path());
        if (!fs::exists(to)) fs::copy_file(e.path(), to);
      }
    }
  }

  // A collection |name| of the folder docs_/|name| holding |files| (name -> text), indexed.
  void Collection(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [file, text] : files) WriteFile(docs_ / name / file, text);
    ASSERT_EQ(Create(name, docs_ / name, false, "txt html pdf"), "[0]\n");
    int index = std::stoi(Registry("CollectionCount"));
    ASSERT_TRUE(WaitUpdated(name, index, "0")) << Row(name);
  }

  // The hits of a window: one line "rank|name|source" each.
  static constexpr const char* kWindow =
      "#QUERY\n[$Retrieved][$Error]\n#DO(RESULT)\n$DOC.KOL_Rank|$DOC.DisplayName|$DOC.KOL_Source\n"
      "#DONE\n";
};

// How often |part| occurs in |text|.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::pair<std::string, std::string>> Numbered(int n, const std::string& words) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    files.emplace_back(name, words + " word" + std::to_string(i));
  }
  return files;
}

TEST_F(SearchServerTest, ResultWindows) {
  Start();
  Collection("s", Numbered(25, "common"));
  std::string id = NewObject();
  const std::string fields = "&Fields=KOL_Rank,DisplayName,KOL_Source&DeliverTo=s";
  std::string page =
      ObjectPage(id, kWindow, "Query=common&ResultOffset=20&ResultCount=10" + fields);
  EXPECT_EQ(page.substr(0, 6), "[25][]") << page;
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 6) << "the window holds the last 5 hits";
  EXPECT_NE(page.find("\n20|"), std::string::npos) << "positions count from the whole list";
  EXPECT_NE(page.find("\n24|"), std::string::npos);
  EXPECT_NE(page.find("|s\n"), std::string::npos) << "KOL_Source names the collection";
  // The first row is published at once.
  EXPECT_EQ(ObjectPage(id, "#QUERY\n$DOC.KOL_Rank\n", "Query=word7" + fields), "0\n");
}

// #QUERY gives the window as asked, and leaves the symbols that asked for it alone: a window at
// or past the end, or of size 0 or less, has the columns and no rows, and publishes no row
// symbols (the previous window's are gone). The results page makes sense of what the address
// asks for.
TEST_F(SearchServerTest, ResultWindowsOutOfRange) {
  Start();
  Collection("s", Numbered(25, "common"));
  std::string id = NewObject();
  const std::string kShown =
      "#QUERY\n[$ResultOffset|$ResultCount]\n#IFDEF(DOC.KOL_Rank) first $DOC.KOL_Rank\n"
      "#DO(RESULT)\n$DOC.KOL_Rank,\n#DONE\n";
  // The ranks of the hits |from| ... |to|, as kShown lists them.
  auto ranks = [](int from, int to) {
    std::string out = " first " + std::to_string(from) + "\n";
    for (int i = from; i <= to; ++i) out += std::to_string(i) + ",\n";
    return out;
  };
  struct Case {
    std::string asked;
    std::string shown;
  } cases[] = {
      {"ResultOffset=20&ResultCount=10", "[20|10]\n" + ranks(20, 24)},
      {"ResultOffset=25&ResultCount=10", "[25|10]\n"},
      {"ResultOffset=-5&ResultCount=3", "[-5|3]\n" + ranks(0, 2)},
      {"ResultOffset=99999&ResultCount=5", "[99999|5]\n"},
      {"ResultOffset=24&ResultCount=5", "[24|5]\n" + ranks(24, 24)},
      {"ResultOffset=3&ResultCount=0", "[3|0]\n"},
      {"ResultOffset=1", "[1|]\n" + ranks(1, 24)},
      {"ResultCount=-4", "[|-4]\n"},
      {"ResultOffset=%202&ResultCount=2", "[ 2|2]\n" + ranks(2, 3)},
      {"ResultOffset=many&ResultCount=few", "[many|few]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectPage(id, kShown, "Query=common&Fields=KOL_Rank&DeliverTo=s&" + c.asked),
              c.shown)
        << c.asked;
  }
  EXPECT_EQ(ObjectPage(id, kShown, "Query=nowhere&DeliverTo=s&ResultOffset=40&ResultCount=-1"),
            "[40|-1]\n")
      << "no hits";

  // The results page counts from the window it got.
  struct PageCase {
    const char* asked;
    const char* count;
    int hits;
    bool next;
  } pages[] = {
      {"ResultOffset=-20", "Documents 1&ndash;20 of <b>25</b>", 20, true},
      {"ResultOffset=99999", "Documents 21&ndash;25 of <b>25</b>", 5, false},
      {"ResultOffset=25&ResultCount=7", "Documents 22&ndash;25 of <b>25</b>", 4, false},
      {"ResultCount=0", "Documents 1&ndash;20 of <b>25</b>", 20, true},
      {"ResultCount=-3&ResultOffset=20", "Documents 21&ndash;25 of <b>25</b>", 5, false},
      {"ResultCount=x", "Documents 1&ndash;20 of <b>25</b>", 20, true},
  };
  for (const PageCase& c : pages) {
    std::string page = Page("results.hts", std::string("query=common&") + c.asked);
    EXPECT_NE(page.find(c.count), std::string::npos) << c.asked << "\n" << page;
    EXPECT_EQ(CountOf(page, "<li class=\"hit\">"), c.hits) << c.asked;
    EXPECT_EQ(page.find("rel=\"next\"") != std::string::npos, c.next) << c.asked;
  }
}

TEST_F(SearchServerTest, TheCachedSearchIsReusedOnlyByItsObject) {
  Start();
  Collection("s", Numbered(12, "common"));
  std::string id = NewObject();
  std::string page = ObjectPage(id, "#QUERY\n$searchID|$Retrieved\n", "Query=common&DeliverTo=s");
  std::string search_id = page.substr(0, page.find('|'));
  ASSERT_FALSE(search_id.empty());
  EXPECT_EQ(page, search_id + "|12\n");
  // The same searchID with another query: the search is not run again.
  EXPECT_EQ(ObjectPage(id, "#QUERY\n$searchID|$Retrieved\n",
                       "Query=word3&DeliverTo=s&searchID=" + search_id),
            search_id + "|12\n");
  // Without it, or on another object, or after the collection closed: a new search.
  EXPECT_EQ(ObjectPage(id, "#QUERY\n$Retrieved\n", "Query=word3&DeliverTo=s"), "1\n");
  std::string other = NewObject();
  EXPECT_EQ(
      ObjectPage(other, "#QUERY\n$Retrieved\n", "Query=word3&DeliverTo=s&searchID=" + search_id),
      "1\n");
  page = ObjectPage(id, "#QUERY\n$searchID\n", "Query=common&DeliverTo=s");
  std::string latest = page.substr(0, page.size() - 1);
  EXPECT_EQ(RunTemplate("#closecoll(s)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(ObjectPage(id, "#QUERY\n[$Retrieved]\n", "Query=word3&DeliverTo=s&searchID=" + latest),
            "[0]\n")
      << "a search over a closed collection is never used again";
}

// The descriptors a process holds now.
int OpenFilesOf(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Under a low limit of open files, searches over several collections are served, or told to
// come back (503 with Retry-After); never "not found", never an error page. With hardly a
// descriptor beyond those the server holds, a search is 503; at 256 descriptors (a user's
// "ulimit -n 256"), many clients at once are served.
TEST_F(SearchServerTest, UnderALowOpenFileLimitSearchesAreServedOrBusy) {
  Start();
  for (const char* name : {"a", "b", "c", "d"}) {
    Collection(name, {{"x.txt", "common words"}, {"y.txt", "common again"}});
  }
  Template("load.hts", "#QUERY\n[$Retrieved][$Error]\n");
  const std::string served = "200 [8][]\n";
  rlimit hard{};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &hard), 0);
  struct Case {
    const char* what;
    rlimit limit;
    int clients;
    bool all_busy;
  } cases[] = {
      // The soft limit only: it may be raised again without privileges.
      {"no descriptor to spare",
       {static_cast<rlim_t>(OpenFilesOf(pid_) + 8), hard.rlim_max},
       1,
       true},
      {"ulimit -n 256", {256, 256}, 24, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server raised its own limit at start-up; the limit a user may have is set on it now.
    ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &c.limit, nullptr), 0);
    std::mutex mu;
    std::map<std::string, int> answers;  // status (and a served page's body) -> count
    std::atomic<int> busy_without_retry{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < c.clients; ++t) {
      clients.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(60);
        for (int i = 0; i < 25; ++i) {
          // A new browser object each time: every one keeps a search of four collections.
          auto res =
              cli.Post("/ui/load.hts", {{"Authorization", "Bearer " + token_}},
                       "Query=common&DeliverTo=a,b,c,d", "application/x-www-form-urlencoded");
          std::string key = !res                 ? std::string("no answer")
                            : res->status == 200 ? "200 " + res->body
                                                 : std::to_string(res->status);
          if (res && res->status == 503 && res->get_header_value("Retry-After").empty()) {
            ++busy_without_retry;
          }
          std::lock_guard<std::mutex> lock(mu);
          ++answers[key];
        }
      });
    }
    for (auto& t : clients) t.join();
    std::string seen;
    for (const auto& [key, n] : answers) seen += key + " x" + std::to_string(n) + "; ";
    if (c.all_busy) {
      EXPECT_EQ(answers["503"], 25) << seen;
    } else {
      for (const auto& [key, n] : answers) EXPECT_TRUE(key == served || key == "503") << seen;
      EXPECT_GT(answers[served], 0) << seen;
    }
    EXPECT_EQ(busy_without_retry, 0);
    EXPECT_EQ(::kill(pid_, 0), 0) << "the server is still there";
  }
}

TEST_F(SearchServerTest, CollectionsAndSources) {
  Start();
  Collection("a", Numbered(3, "shared alpha"));
  Collection("b", Numbered(2, "shared beta"));
  std::string id = NewObject();
  auto retrieved = [&](const std::string& deliver) {
    return ObjectPage(id, "#QUERY\n$Retrieved\n", "Query=shared&DeliverTo=" + deliver);
  };
  EXPECT_EQ(retrieved("a"), "3\n");
  EXPECT_EQ(retrieved("a%20b"), "5\n");
  EXPECT_EQ(retrieved("b,a,b,b"), "5\n");
  EXPECT_EQ(retrieved("nothing"), "0\n") << "unknown names are skipped";
  std::string sources =
      ObjectPage(id, "#LOADINFO\n#DO(SOURCE)\n$SourceName|$SearchType|$SourceFields\n#DONE\n");
  EXPECT_EQ(sources.substr(0, 9), "a|Search|") << sources;
  EXPECT_NE(sources.find("\nb|Search|"), std::string::npos);
  EXPECT_NE(sources.find("VdkVgwKey"), std::string::npos);
  // The results page searches every open collection unless some are chosen.
  std::string page = Page("results.hts", "query=shared");
  EXPECT_NE(page.find("of <b>5</b>"), std::string::npos) << page;
  page = Page("results.hts", "query=shared&DeliverTo=b");
  EXPECT_NE(page.find("of <b>2</b>"), std::string::npos);
}

TEST_F(SearchServerTest, DocumentTextWithHits) {
  Start();
  Collection("d", {{"hostile.txt",
                    "alpha beta gamma <b>x</b> &amp; & $Version #INCLUDE(default.hts) {hl_on}\n"
                    "second line alpha"}});
  std::string id = NewObject();
  // The hit's text with markers, printed with the page's mark-up; the highlight terms.
  std::string page = ObjectPage(
      id,
      "#DEFINE HighlightOn [\n#DEFINE HighlightOff ]\n#DOC\n$DOC.Highlights\n$DOC.DOC(%h)\n"
      "$HighlightCount\n",
      "Query=alpha&DeliverTo=d&Highlights=Y&HighlightsInline=Y&Fields=Title");
  EXPECT_EQ(page,
            "alpha\n[alpha] beta gamma &lt;b&gt;x&lt;/b&gt; &amp; &amp; $Version "
            "#INCLUDE(default.hts) {\xE2\x81\xA0hl_on}\nsecond line [alpha]\n2\n")
      << "printed text is data; its own markers stay text (a word joiner after the brace)";
  // The snippet marks the hits the same way, and the document's own markers stay text.
  page = ObjectPage(id, "#DEFINE HighlightOn [\n#DEFINE HighlightOff ]\n#QUERY\n$DOC.Snippet\n",
                    "Query=gamma&DeliverTo=d&Fields=Snippet");
  EXPECT_NE(page.find("[gamma]"), std::string::npos) << page;
  EXPECT_NE(page.find("{\xE2\x81\xA0hl_on}"), std::string::npos) << page;
  EXPECT_EQ(std::count(page.begin(), page.end(), '['), 1) << page;
  // #docoutput: HTML-encoded, numbered marks, a separator after each line.
  page = ObjectPage(id,
                    "#DEFINE HighlightsInline Y\n#DEFINE HighlightOn '<m{n} p{p} x{x}>'\n"
                    "#DEFINE HighlightOff '</m>'\n#DEFINE DocLineSeparator '|'\n#docoutput\n"
                    "[$HighlightCount]\n",
                    "Query=alpha&DeliverTo=d");
  EXPECT_EQ(page,
            "<m1 p0 x2>alpha</m> beta gamma &lt;b&gt;x&lt;/b&gt; &amp; &amp; &#36;Version "
            "&#35;INCLUDE(default.hts) {hl_on}|\nsecond line <m2 p1 x3>alpha</m>[2]\n");
  // A phrase is one hit from its first to its last word; a wildcard marks what it matched.
  page = ObjectPage(id, "#DEFINE HighlightsInline Y\n#docoutput\n",
                    "Query=%22alpha%20beta%22&DeliverTo=d");
  EXPECT_EQ(page.substr(0, 24), "<b>alpha beta</b> gamma ") << page;
  page = ObjectPage(id, "#DEFINE HighlightsInline Y\n#docoutput\n", "Query=gam*&DeliverTo=d");
  EXPECT_EQ(page.substr(0, 24), "alpha beta <b>gamma</b> ") << page;
  // The document page shows the text with its marks and never runs what the document holds.
  page = Page("document.hts", "query=alpha&KOL_Rank=0");
  EXPECT_NE(page.find("<mark id=\"hit1\">alpha</mark>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("Version 2.00"), std::string::npos);
  EXPECT_EQ(page.find("2.00 "), std::string::npos);
}

TEST_F(SearchServerTest, ATitleShowsTheHitMarkersItHoldsAsText) {
  Start();
  // A message whose subject holds the markers the search puts around hits, and a page whose
  // title does.
  Collection("m", {{"mail.txt",
                    "From: someone@example.org\nSubject: Re: {hl_on}offer{hl_of} <b>now</b>\n\n"
                    "The offer stands.\n"},
                   {"page.html",
                    "<html><head><title>{hl_of}closing{hl_on} offer</title></head>"
                    "<body>another offer</body></html>"}});
  std::string page = Page("results.hts", "query=offer");
  EXPECT_NE(page.find(">Re: {hl_on}offer{hl_of} &lt;b&gt;now&lt;/b&gt;</a>"), std::string::npos)
      << page;
  EXPECT_NE(page.find(">{hl_of}closing{hl_on} offer</a>"), std::string::npos) << page;
  // The hit markers the search put into the snippets still mark the hits.
  EXPECT_NE(page.find("The <mark>offer</mark> stands."), std::string::npos) << page;
  EXPECT_NE(page.find("another <mark>offer</mark>"), std::string::npos) << page;
  EXPECT_EQ(CountOf(page, "<mark>"), 2) << page;
  // A page of an automation client prints it as text as well.
  std::string id = NewObject();
  page = ObjectPage(id,
                    "#DEFINE HighlightOn <mark>\n#DEFINE HighlightOff </mark>\n#QUERY\n"
                    "#DO(RESULT)\n[$DOC.Title(%h)]\n#DONE\n",
                    "Query=stands&DeliverTo=m&Fields=Title");
  EXPECT_EQ(page, "[Re: {hl_on}offer{hl_of} &lt;b&gt;now&lt;/b&gt;]\n");
}

TEST_F(SearchServerTest, SortOrdersAndParsers) {
  Start();
  Collection("t",
             {{"1.html", "<html><head><title>banana</title></head><body>fruit Fruit</body></html>"},
              {"2.html", "<html><head><title>apple</title></head><body>fruit</body></html>"},
              {"3.html", "<html><head><title>cherry</title></head><body>fruits</body></html>"}});
  std::string id = NewObject();
  auto titles = [&](const std::string& query) {
    return ObjectPage(id, "#QUERY\n#DO(RESULT)\n$DOC.Title \n#DONE\n",
                      "DeliverTo=t&Fields=Title&" + query);
  };
  EXPECT_EQ(titles("Query=fruit&SortSpec=Title%20asc"), "apple \nbanana \ncherry \n");
  EXPECT_EQ(titles("Query=fruit&SortSpec=Title%20desc"), "cherry \nbanana \napple \n");
  EXPECT_EQ(titles("Query=Fruit&Case=yes"), "banana \n") << "case-sensitive: the exact word";
  EXPECT_EQ(titles("Query=Fruit&Case=no&SortSpec=Title"), "apple \nbanana \ncherry \n");
  // The free-text parser takes operators as words; the default parser takes them as syntax.
  EXPECT_EQ(titles("Query=cherry%20%3CNOT%3E%20apple&QParser=freetext&SortSpec=Title"),
            "apple \ncherry \n");
  EXPECT_EQ(titles("Query=fruit%20%3CNOT%3E%20apple&SortSpec=Title"), "banana \ncherry \n");
}

TEST_F(SearchServerTest, ErrorsAreShownInPlainWords) {
  Start();
  Collection("e", Numbered(2, "text"));
  std::string id = NewObject();
  std::string page =
      ObjectPage(id, "#QUERY\n[$Error][$Retrieved]\n$ErrorText\n", "Query=(unclosed&DeliverTo=e");
  EXPECT_EQ(page.substr(0, 7), "[-70][]") << page;
  EXPECT_NE(page.find("syntax error"), std::string::npos) << page;
  // In the box, the translation names the fault; the query language's own says what it is.
  page = Page("results.hts", "query=(unclosed");
  EXPECT_NE(page.find("role=\"alert\""), std::string::npos) << page;
  EXPECT_NE(page.find("an error at position 1."), std::string::npos) << page;
  page = Page("results.hts", "query=(unclosed+%3COR%3E+x");
  EXPECT_NE(page.find("syntax error"), std::string::npos) << page;
  page = Page("results.hts", "query=nosuchwordanywhere");
  EXPECT_NE(page.find("No documents match <b>nosuchwordanywhere</b>"), std::string::npos) << page;
  // The advanced form's fields are words, whatever they hold.
  page = Page("results.hts", "title=%3CNOT%3E(&datefrom=yesterday");
  EXPECT_NE(page.find("year-month-day"), std::string::npos) << page;
  page = Page("results.hts", "query=text&title=(%22&filetype=txt");
  EXPECT_EQ(page.find("role=\"alert\""), std::string::npos) << page;
  // Query text is data on every page.
  page =
      Page("results.hts", "query=%3Cscript%3Ex%3C/script%3E%20$Version%20%23INCLUDE(default.hts)");
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt; $Version #INCLUDE(default.hts)"),
            std::string::npos)
      << page;
}

// A mistake in a typed query is the user's, and the results page says what it is: it does not
// become a message of the server (the collections page's list), while the server's own stay.
TEST_F(SearchServerTest, QueryMistakesAreNoServerMessages) {
  Start();
  Collection("m", Numbered(2, "text"));
  const std::string kMessages = "#printerrors\n[$Errors.Text]\n";
  RunTemplate("#clearerrors\n");
  ASSERT_EQ(RunTemplate(kMessages), "[]\n");
  for (const char* query : {"(unclosed", "%3Cscript%3E%20text", "text%20%3CAND%3E", "%22open"}) {
    std::string page = Page("results.hts", std::string("query=") + query);
    EXPECT_TRUE(page.find("syntax error") != std::string::npos ||
                page.find("an error at position") != std::string::npos)
        << query << "\n"
        << page;
    std::string id = NewObject();
    EXPECT_EQ(ObjectPage(id, "#QUERY\n[$Error]\n", std::string("Query=") + query), "[-70]\n")
        << query;
  }
  EXPECT_EQ(RunTemplate(kMessages), "[]\n");
  // What the engine says of a real failure is still there.
  RunTemplate("#opencoll(nowhere, " + (root_ / "nowhere").string() + ")\n");
  std::string messages = RunTemplate(kMessages);
  EXPECT_NE(messages, "[]\n");
  EXPECT_EQ(messages.find("syntax error"), std::string::npos) << messages;
}

// A new user, with no collection, is told on the start page to make one (or to make the mail
// searchable); once there is a collection, of any kind, the start page is the search alone.
TEST_F(SearchServerTest, TheStartPageLeadsANewUserToTheCollections) {
  Start();
  const std::string kWelcome = "<p class=\"empty welcome\">You have no collections yet";
  std::string page = Page("default.hts");
  EXPECT_NE(page.find(kWelcome), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/ui/collections.hts\">Make a collection</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/ui/mail.hts\">mail</a>"), std::string::npos);
  EXPECT_NE(page.find("<form action=\"/ui/results.hts\""), std::string::npos) << "the search box";
  EXPECT_NE(Page("default.hts", "CollCount=3").find(kWelcome), std::string::npos)
      << "the address cannot hide it";
  Collection("first", Numbered(1, "one"));
  page = Page("default.hts", "CollCount=0");
  EXPECT_EQ(page.find(kWelcome), std::string::npos) << page;
  EXPECT_NE(page.find("<form action=\"/ui/results.hts\""), std::string::npos);
  // Taken off the list, the last collection leaves the user with none again.
  ASSERT_EQ(RunTemplate("#closecoll(first)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_NE(Page("default.hts").find(kWelcome), std::string::npos);
}

// No hits: with some collections chosen, the page offers the search in all of them (the same
// fields, no choice); when all were searched, it offers none; without collections, it says
// where to make one.
TEST_F(SearchServerTest, NoHitsSaysWhereElseToLook) {
  Start();
  const std::string kNone = "No documents match <b>nothingatall</b>";
  const std::string kAll = "search all collections</a>";
  std::string page = Page("results.hts", "query=nothingatall");
  EXPECT_NE(page.find("you have no collections"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/ui/collections.hts\">Make a collection</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/ui/mail.hts\">mail</a>"), std::string::npos);
  EXPECT_EQ(page.find(kNone), std::string::npos) << page;
  EXPECT_EQ(page.find("form method=\"post\" action=\"/ui/saved.hts\""), std::string::npos)
      << "nothing to save without collections";

  Collection("a", Numbered(2, "alpha"));
  Collection("b", Numbered(2, "beta"));
  struct Case {
    std::string asked;
    bool offers_all;
  } cases[] = {
      {"query=nothingatall", false},
      {"query=nothingatall&DeliverTo=a", true},
      {"query=nothingatall&DeliverTo=b&title=x", true},
      {"query=nothingatall&DeliverTo=a+b", false},
      {"query=nothingatall&DeliverTo=b,a", false},
      {"query=nothingatall&DeliverTo=a&DeliverTo=b", false},
      {"query=nothingatall&SearchesAll=1&DeliverTo=a", true},
  };
  for (const Case& c : cases) {
    page = Page("results.hts", c.asked);
    EXPECT_NE(page.find(kNone), std::string::npos) << c.asked << "\n" << page;
    EXPECT_EQ(page.find("you have no collections"), std::string::npos) << c.asked;
    EXPECT_EQ(page.find(kAll) != std::string::npos, c.offers_all) << c.asked << "\n" << page;
    EXPECT_EQ(page.find("or search all collections."), std::string::npos) << c.asked;
  }
  // The link keeps the search's fields and drops the choice of collections.
  page = Page("results.hts", "query=nothingatall&DeliverTo=a&title=x%22y");
  size_t at = page.find(kAll);
  ASSERT_NE(at, std::string::npos) << page;
  size_t href = page.rfind("<a href=\"", at);
  std::string link = page.substr(href, at - href);
  EXPECT_NE(link.find("/ui/results.hts?words=nothingatall&amp;title=x%22y&amp;"), std::string::npos)
      << link;
  EXPECT_EQ(link.find("DeliverTo"), std::string::npos) << link;
  // Followed, it searches all: no such offer again.
  std::string query = link.substr(link.find('?') + 1);
  query.resize(query.find('"'));
  for (size_t amp = query.find("&amp;"); amp != std::string::npos; amp = query.find("&amp;", amp))
    query.replace(amp, 5, "&");
  page = Page("results.hts", query);
  EXPECT_NE(page.find("No documents match <b>nothingatall</b>. Try fewer or other words.</p>"),
            std::string::npos)
      << query << "\n"
      << page;
}

// Each form of the search box finds what it says, on a small collection whose files differ in
// words, title, type, folder, date and size.
TEST_F(SearchServerTest, BoxWordsFindWhatTheySay) {
  Start();
  auto at = [](int year, int month) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(timegm(&tm)));
  };
  WriteFile(docs_ / "a" / "p.txt", "pelican notes");
  WriteFile(docs_ / "a" / "z.txt", "zebrafish notes");
  WriteFile(docs_ / "a" / "o.txt", "or gate notes");
  WriteFile(docs_ / "a" / "sub" / "deep.txt", "pelican deep");
  WriteFile(docs_ / "a" / "plan.html",
            "<html><head><title>Budget plan</title></head><body>pelican money</body></html>");
  WriteFile(docs_ / "a" / "big.txt", "zebrafish " + std::string(20000, 'x'));
  fs::last_write_time(docs_ / "a" / "p.txt", at(2020, 6));
  fs::last_write_time(docs_ / "a" / "z.txt", at(2022, 3));
  fs::last_write_time(docs_ / "a" / "o.txt", at(2019, 1));
  fs::last_write_time(docs_ / "a" / "sub" / "deep.txt", at(2021, 12));
  fs::last_write_time(docs_ / "a" / "plan.html", at(2021, 1));
  fs::last_write_time(docs_ / "a" / "big.txt", at(2023, 5));
  Collection("a", {});
  Collection("b", {{"pb.txt", "pelican in b"}});
  auto url = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  };
  // The names found, sorted, or the fault and its place.
  auto found = [&](const std::string& words) {
    std::string page = RunTemplate(
        "#buildquery(box)\n#IFDEF(QueryError) fault $QueryErrorFault at $QueryErrorPos\n"
        "#IFDEF(QueryError) #GOTO END\n#QUERY\n#IFDEF(Error) engine $Error\n#DO(RESULT)\n"
        "$DOC.DisplayName\n#DONE\n#LAB END\n",
        "words=" + url(words) + "&Fields=DisplayName&ResultCount=100");
    std::vector<std::string> lines;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      line.erase(0, line.find_first_not_of(' '));
      if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : " ") + l;
    return out;
  };
  const std::string sub = (docs_ / "a" / "sub").string();
  struct Case {
    std::string words;
    std::string found;
  } cases[] = {
      {"pelican OR zebrafish", "big.txt deep.txt p.txt pb.txt plan.html z.txt"},
      {"pelican or zebrafish", ""},
      {"or gate", "o.txt"},
      {"notes AND pelican", "p.txt"},
      {"notes -pelican", "o.txt z.txt"},
      {"notes NOT pelican", "o.txt z.txt"},
      {"pelican -\"in b\"", "deep.txt p.txt plan.html"},
      {"(pelican OR zebrafish) notes", "p.txt z.txt"},
      {"\"pelican notes\"", "p.txt"},
      {"\"notes pelican\"", ""},
      {"zebra*", "big.txt z.txt"},
      {"pelica?", "deep.txt p.txt pb.txt plan.html"},
      {"title:budget", "plan.html"},
      {"ext:html", "plan.html"},
      {"pelican -ext:html", "deep.txt p.txt pb.txt"},
      {"dir:" + sub, "deep.txt"},
      {"pelican dir:" + (docs_ / "a").string() + "/", "deep.txt p.txt plan.html"},
      {"dir:" + sub.substr(0, sub.size() - 1), ""},  // a folder's name is whole
      {"date:2020", "p.txt"},
      {"date:2021-12", "deep.txt"},
      {"date:2021-12-15", "deep.txt"},
      {"date:2021-12-16", ""},
      {"date:2021..2022", "deep.txt plan.html z.txt"},
      {"notes date:..2020", "o.txt p.txt"},
      {"size:>10k", "big.txt"},
      {"zebrafish size:<1k", "z.txt"},
      {"size:10k..1M", "big.txt"},
      {"pelican size:<=100", "deep.txt p.txt pb.txt plan.html"},
      {"pelican collection:b", "pb.txt"},
      {"pelican -collection:b", "deep.txt p.txt plan.html"},
      {"from:ann", ""},                                      // no mail here: no sender matches
      {"pelican <NOT> notes", "deep.txt pb.txt plan.html"},  // the query language, unchanged
      {"pelican collection:c", "fault collection at 20"},
      {"pelican OR", "fault operand at 9"},
      {"a to:ann", "fault to at 3"},
      {"date:2021-13", "fault date at 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.words), c.found) << c.words;
}

// The results page words a fault of the box's words and its place, in both languages, and
// offers a lower-case or, and or not as the operator when the words found nothing.
TEST_F(SearchServerTest, BoxFaultsAndLowerCaseOperatorsOnTheResultsPage) {
  Start();
  Collection("a", {{"p.txt", "pelican notes"}, {"z.txt", "zebrafish notes"}, {"o.txt", "or gate"}});
  std::string page = Page("results.hts", "query=notes+%28pelican+OR+zebrafish");
  EXPECT_NE(page.find("the words have an error at position 7."), std::string::npos) << page;
  EXPECT_NE(page.find("A &quot;(&quot; is not closed."), std::string::npos) << page;
  const std::string kHint = "or, and and not are searched as words";
  struct Case {
    std::string asked;
    std::string offered;  // the link's text, "" for none
  } cases[] = {
      {"query=pelican+or+zebrafish", "pelican OR zebrafish"},
      {"query=pelican+and+zebrafish+not+notes", "pelican AND zebrafish NOT notes"},
      {"query=pelican+OR+zebrafish", ""},  // found
      {"query=or+gate", ""},               // found, and "or" first is a word
  };
  for (const Case& c : cases) {
    page = Page("results.hts", c.asked);
    size_t at = page.find(kHint);
    ASSERT_EQ(at != std::string::npos, !c.offered.empty()) << c.asked << "\n" << page;
    if (c.offered.empty()) continue;
    size_t end = page.find("</a>", at);
    size_t text = page.rfind('>', end) + 1;
    EXPECT_EQ(page.substr(text, end - text), c.offered) << c.asked;
  }
  // Followed, the link runs the search with the operator, in the chosen collections.
  page = Page("results.hts", "query=pelican+or+zebrafish&DeliverTo=a&sort=title");
  size_t href = page.find("href=\"/ui/results.hts?words=pelican", page.find(kHint));
  ASSERT_NE(href, std::string::npos) << page;
  size_t from = page.find('?', href) + 1;
  std::string query = page.substr(from, page.find('"', from) - from);
  for (size_t amp = query.find("&amp;"); amp != std::string::npos; amp = query.find("&amp;", amp))
    query.replace(amp, 5, "&");
  EXPECT_NE(query.find("&sort=title&"), std::string::npos) << query;
  EXPECT_NE(query.find("&DeliverTo=a"), std::string::npos) << query;
  page = Page("results.hts", query);
  EXPECT_NE(page.find("Documents 1&ndash;2 of <b>2</b>"), std::string::npos) << query << "\n"
                                                                             << page;
  ASSERT_EQ(RunTemplate("#setlanguage(cs)\n[$ReturnValue]\n"), "[0]\n");
  page = Page("results.hts", "query=notes+%28pelican+OR+zebrafish");
  EXPECT_NE(page.find("slova obsahují chybu na pozici 7."), std::string::npos) << page;
  EXPECT_NE(page.find("Závorka „(“ není uzavřená."), std::string::npos) << page;
}

// A hit link opens the document it showed, also after a restart of the server with a document
// added that now comes first at that rank; once the document is gone, the view says so.
TEST_F(SearchServerTest, HitLinksOpenTheirDocumentAfterARestart) {
  Start();
  Collection("h", {{"plum-a.txt", "plum alpha"}});
  std::string page = Page("results.hts", "query=plum");
  size_t at = page.find("<a class=\"title\" href=\"/ui/document.hts?");
  ASSERT_NE(at, std::string::npos) << page;
  size_t from = page.find('?', at) + 1;
  std::string link = page.substr(from, page.find('"', from) - from);
  for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;", amp))
    link.replace(amp, 5, "&");
  ASSERT_NE(link.find("KOL_Rank=0&"), std::string::npos) << link;
  const std::string a = (docs_ / "h" / "plum-a.txt").string();
  EXPECT_NE(Page("document.hts", link).find("<dd class=\"path\">" + a + "</dd>"),
            std::string::npos);

  Stop();
  WriteFile(docs_ / "h" / "plum-b.txt", "plum plum plum beta");
  Start();
  std::string last = Registry("LastUpdate1");
  std::this_thread::sleep_for(1100ms);
  Page("schedule.hts", "name=h");
  ASSERT_TRUE(WaitUpdated("h", 1, last));
  // The search run again has another document at that rank ...
  std::string id = NewObject();
  EXPECT_EQ(
      ObjectPage(id, "#QUERY\n$DOC.DisplayName\n", "Query=plum&Fields=DisplayName&DeliverTo=h"),
      "plum-b.txt\n");
  // ... and the link still opens the one it showed, with its word marked.
  page = Page("document.hts", link);
  EXPECT_NE(page.find("<dd class=\"path\">" + a + "</dd>"), std::string::npos) << page;
  EXPECT_NE(page.find("<mark id=\"hit1\">plum</mark>"), std::string::npos) << page;
  EXPECT_EQ(page.find("plum-b.txt"), std::string::npos) << page;

  fs::remove(docs_ / "h" / "plum-a.txt");
  last = Registry("LastUpdate1");
  std::this_thread::sleep_for(1100ms);
  Page("schedule.hts", "name=h");
  ASSERT_TRUE(WaitUpdated("h", 1, last));
  page = Page("document.hts", link);
  EXPECT_NE(page.find("This document is no longer in its collection"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"path\">" + a + "</span>"), std::string::npos) << page;
  EXPECT_EQ(page.find("plum-b.txt"), std::string::npos) << page;
  ASSERT_EQ(RunTemplate("#setlanguage(cs)\n[$ReturnValue]\n"), "[0]\n");
  page = Page("document.hts", link);
  EXPECT_NE(page.find("Tento dokument už ve své kolekci není"), std::string::npos) << page;
}

// Date fields that make no range are named, in the language of the pages; what is wrong is the
// server's to say, not the address's.
TEST_F(SearchServerTest, DateFieldsThatMakeNoRangeAreNamed) {
  Start();
  Collection("d", Numbered(2, "text"));
  struct Case {
    std::string asked;
    std::string en, cs;  // the error shown, "" for none
  } cases[] = {
      {"query=text&datefrom=2024-05-01&dateto=2024-04-30", "The From date is after the To date.",
       "Datum Od je pozdější než datum Do."},
      {"query=text&datefrom=yesterday",
       "A date must be written as year-month-day, e.g. 2024-03-31.",
       "Datum pište jako rok-měsíc-den, např. 2024-03-31."},
      {"query=text&datefrom=2024-05-01&dateto=2024-05-01", "", ""},
      {"query=text&QueryErrorKind=daterange", "", ""},
  };
  auto error = [this](const std::string& asked) {
    std::string page = Page("results.hts", asked);
    const std::string open = "<p class=\"error\" role=\"alert\">";
    size_t at = page.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return page.substr(at, page.find("</p>", at) - at);
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.asked), c.en) << c.asked;
  ASSERT_EQ(RunTemplate("#setlanguage(cs)\n[$ReturnValue]\n"), "[0]\n");
  for (const Case& c : cases) EXPECT_EQ(error(c.asked), c.cs) << c.asked;
}

TEST_F(SearchServerTest, ADeletedDocumentShowsAsGone) {
  Start();
  Collection("g", Numbered(3, "gone"));
  std::string id = NewObject();
  std::string page = ObjectPage(id, "#QUERY\n$searchID\n", "Query=gone&DeliverTo=g");
  std::string search_id = page.substr(0, page.size() - 1);
  fs::remove(docs_ / "g" / "f01.txt");
  std::string last = Registry("LastUpdate1");
  std::this_thread::sleep_for(1100ms);
  Page("schedule.hts", "name=g");
  ASSERT_TRUE(WaitUpdated("g", 1, last));
  // The page of that search keeps every row and says which document is gone.
  page = ObjectPage(id, "#INCLUDE(en/results.hts)\n", "query=gone&searchID=" + search_id);
  EXPECT_NE(page.find("This document was deleted since the search."), std::string::npos) << page;
  EXPECT_EQ(page.find("f01.txt"), std::string::npos) << "no link to the deleted document";
  EXPECT_NE(page.find("f02.txt"), std::string::npos);
  EXPECT_NE(page.find("of <b>3</b>"), std::string::npos);
}

TEST_F(SearchServerTest, PdfViewAndOpenAction) {
  // Documents open with a recorder instead of the desktop's program.
  fs::path record = root_ / "opened.txt";
  WriteFile(root_ / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.string() + "\n");
  fs::permissions(root_ / "opener.sh", fs::perms::owner_all);
  WriteFile(
      home_ / "zrsrv.cfg",
      "[Server]\nHttpPort=0\nMonitorNice=0\nDocumentOpener=" + (root_ / "opener.sh").string() +
          "\n[Fulltext]\nCommon=" + ZR_COMMON_DIR + "\n[Indexers]\nFS=fsindex.hts\n");
  WriteFile(root_ / "outside.pdf", MakePdf("quokka outside"));
  // The viewer's images that the distribution leaves out, as the program folder holds them.
  const fs::path shipped = fs::path(ZR_TEMPLATES_DIR) / "pdfjs" / "web";
  fs::create_directories(home_ / "templates" / "pdfjs");
  fs::copy(shipped, home_ / "templates" / "pdfjs" / "web", fs::copy_options::recursive);
  Start();
  httplib::Client cli("127.0.0.1", port_);
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  // The viewer's files: the distribution's where it has them, the program's images where not.
  const fs::path viewer = "/usr/share/javascript/pdf";
  int ours = 0;
  for (const auto& e : fs::directory_iterator(shipped / "images")) {
    std::string name = e.path().filename().string();
    auto got = cli.Get(("/static/pdfjs/web/images/" + name).c_str(), auth);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << name;
    EXPECT_EQ(got->get_header_value("Content-Type"),
              name.ends_with(".gif") ? "image/gif" : "image/svg+xml")
        << name;
    if (!fs::exists(viewer / "web" / "images" / name)) {
      ++ours;
      EXPECT_EQ(got->body, ReadFile(e.path())) << name;
    }
  }
  if (!fs::exists(viewer / "web" / "images" / "toolbarButton-zoomIn.svg")) {
    EXPECT_GE(ours, 30) << "the toolbar's images that the distribution lacks";
  }
  if (fs::exists(viewer / "web" / "viewer.css")) {
    // A file the distribution has is never replaced by one of the program folder.
    WriteFile(home_ / "templates" / "pdfjs" / "web" / "viewer.css", "/* not the viewer's */");
    auto got = cli.Get("/static/pdfjs/web/viewer.css", auth);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, ReadFile(viewer / "web" / "viewer.css"));
  }
  // Nothing outside the two folders, nothing that is not a plain file, no way up.
  fs::create_symlink(root_ / "outside.pdf", home_ / "templates" / "pdfjs" / "web" / "out.pdf");
  WriteFile(home_ / "templates" / "en" / "secret.txt", "not the viewer's");
  for (std::string path :
       {"/static/pdfjs/../../etc/passwd", "/static/pdfjs/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/static/pdfjs/web/%2E%2E/%2E%2E/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
        "/static/pdfjs/%2fetc%2fpasswd", "/static/pdfjs/web/images/..%2f..%2f..%2fen/secret.txt",
        "/static/pdfjs/../en/secret.txt", "/static/pdfjs/web/out.pdf", "/static/pdfjs/web/images",
        "/static/pdfjs/web/images/no-such-image.svg"}) {
    auto got = cli.Get(path.c_str(), auth);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404) << path;
    EXPECT_EQ(got->body.find("root:"), std::string::npos) << path;
  }

  Collection("p", {{"paper.pdf", MakePdf("the quokka smiles")}});
  std::string pdf = (docs_ / "p" / "paper.pdf").string();
  auto res = cli.Get(("/document?key=" + pdf).c_str(), auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
  for (std::string key : {std::string("/etc/passwd"), (root_ / "outside.pdf").string(),
                          (docs_ / "p" / ".." / "p" / "paper.pdf").string(), std::string()}) {
    res = cli.Get(("/document?key=" + key).c_str(), auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << key;
  }
  std::string id = NewObject();
  std::string page =
      ObjectPage(id, "#viewpdfhl\n$PdfViewURL\n", "Query=quokka&DeliverTo=p&VdkVgwKey=" + pdf);
  EXPECT_EQ(page.rfind("/static/pdfjs/web/viewer.html?file=%2Fdocument%3Fkey%3D", 0), 0u) << page;
  EXPECT_NE(page.find("#page=1&search=quokka"), std::string::npos) << page;

  // Opening the original: only a POST, and only a document of an open collection.
  Page("document.hts", "query=quokka&KOL_Rank=0&action=open");
  res = cli.Get("/ui/document.hts?query=quokka&KOL_Rank=0&action=open&RequestMethod=POST", auth);
  ASSERT_TRUE(res);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(record) == pdf + "\n"; }, 5s))
      << "opened: " << ReadFile(record);
  // Under POST too, a file no open collection holds is never opened.
  for (std::string key : {std::string("/etc/passwd"), (root_ / "outside.pdf").string()}) {
    EXPECT_EQ(RunTemplate("#opendoc('$k')\n[$ReturnValue]\n", "k=" + key), "[1]\n") << key;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile(record), pdf + "\n") << "one open, from the POST of the document page";
}

}  // namespace
}  // namespace zr
