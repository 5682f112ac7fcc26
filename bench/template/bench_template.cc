// SPDX-License-Identifier: GPL-3.0-or-later
// Template engine throughput: a 50-row result page, with ordinary and with literal row values.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrtemplate/template.h"

using zr::tmpl::GeneratePage;
using zr::tmpl::GlobalData;
using zr::tmpl::GlobalDataInit;
using zr::tmpl::RepeatTable;
using zr::tmpl::TabRepeatGetEmpty;
using zr::tmpl::TabRepeatSetSymbols;
using zr::tmpl::TabSymbAdd;

namespace zr {
namespace {

// The template's test for Num > 25 holds for rows 26 to 50, half of the page. Main sets maxLoop to
// the same number separately, so a change here concerns that line too.
constexpr int kRows = 50;

// About 20 substituted lines per row.
const char* kTemplate = R"TPL(<html><head><title>$Title(%h)</title></head>
<body class="results">
<h1>Results for $Query(%h)</h1>
#DO(RESULT)
<div class="hit">
#IF($RESULT.Num > 25) <span class="late">later hit</span>
<span class="num">$RESULT.Num</span>
<a href="$URLBase/doc.hts?key=$RESULT.Key(%u)&amp;q=$Query(%u)">$RESULT.Title(%h)</a>
<div class="meta">$RESULT.Author(%h) &middot; $RESULT.Date &middot; $RESULT.Size bytes</div>
<div class="score" style="width: $RESULT.Score%">$RESULT.Score %</div>
#IFDEF(RESULT.Summary) <p class="summary">$RESULT.Summary</p>
<div class="path">$RESULT.Path(%h)</div>
<div class="type">$RESULT.Type</div>
#IF('$RESULT.Type' == 'pdf') <img src="$URLBase/pdf.png" alt="PDF">
<div class="links"><a href="$URLBase/view.hts?key=$RESULT.Key(%u)">view</a>
<a href="$URLBase/similar.hts?key=$RESULT.Key(%u)">similar</a></div>
<div class="coll">$RESULT.Coll(%h)</div>
<div class="hl">${HighlightOn}$RESULT.Num${HighlightOff}</div>
<input type="checkbox" name="sel" value="$RESULT.Num">
<span>${RESULT.Author} / ${RESULT.Coll}</span>
<span>$RESULT.Title('[%h]')</span>
</div>
#DONE(RESULT)
<p>$Count hits</p>
</body></html>
)TPL";

// Keeps the text, whatever the name says: it is appended to the std::string that gd->output must
// point to. RunOnce needs it for the page size and --dump for printing.
void Discard(GlobalData* gd, std::string_view text) {
  static_cast<std::string*>(gd->output)->append(text);
}

// Builds the RESULT table anew for one page. The `literal` flag is the only difference between the
// two variants; the row values are the same, so the rates can be compared.
void FillResult(GlobalData* gd, bool literal) {
  RepeatTable* t = TabRepeatGetEmpty(gd, "RESULT");
  t->columns = {"RESULT.Num",  "RESULT.Key",  "RESULT.Title", "RESULT.Author",
                "RESULT.Date", "RESULT.Size", "RESULT.Score", "RESULT.Summary",
                "RESULT.Path", "RESULT.Type", "RESULT.Coll"};
  t->literal = literal;
  for (int r = 0; r < kRows; ++r) {
    std::string n = std::to_string(r + 1);
    // Each row has one leading empty cell and then one cell per column in the order above, so
    // column i is cell i + 1. Row r = 0 gets date 2024-05-01, size 10000, score 100 and type doc;
    // r = 49 gets 2024-05-05, 11813, 51 and pdf. The day is r % 9 + 1, so it stays one digit and
    // the fixed "0" before it is right.
    t->rows.push_back({std::nullopt, n, "/home/user/docs/report-" + n + ".pdf",
                       "Quarterly report " + n + ": sales & costs <draft>", "J. Novak",
                       "2024-05-0" + std::to_string(r % 9 + 1), std::to_string(10000 + r * 37),
                       std::to_string(100 - r),
                       "The {hl_on}report{hl_of} shows the figures of the quarter, with costs "
                       "split by region and a short outlook for the next period.",
                       "/home/user/docs/report-" + n + ".pdf", r % 3 ? "pdf" : "doc", "Documents"});
  }
  // Set apart from the rows themselves, so it has to agree with the number the loop pushed.
  t->rowCount = kRows;
  TabRepeatSetSymbols(gd, *t, 0);
}

// What one RunOnce measured; both members are 0 when a page could not be generated.
struct Variant {
  double pages_per_s;
  size_t page_bytes;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Generates pages for `seconds` of this thread's CPU time (CPU time rather than wall time, so
// that other processes on a shared machine disturb the figure less).
Variant RunOnce(const GlobalData& master, bool literal, double seconds) {
  std::string page;
  int pages = 0;
  double start = ThreadCpuSeconds();
  double elapsed = 0;
  while (elapsed < seconds) {
    // The clock is read once per ten pages, to keep its own cost out of the figure. A run may
    // therefore overshoot `seconds` a little, which does no harm because the rate divides by the
    // time really used.
    for (int k = 0; k < 10; ++k) {
      page.clear();
      // Each page starts from the master again, so this set-up and the filling of the rows are
      // part of the measured cost.
      auto gd = GlobalDataInit(&master);
      gd->output = &page;
      FillResult(gd.get(), literal);
      if (GeneratePage(gd.get(), "results.hts") != 0) return {0, 0};  // out of memory
      ++pages;
    }
    elapsed = ThreadCpuSeconds() - start;
  }
  // The buffer is cleared before each page, so its size is that of the last page alone.
  return {pages / elapsed, page.size()};
}

int Main(int argc, char** argv) {
  bool dump = argc > 1 && std::string(argv[1]) == "--dump";
  // The number is CPU seconds per run, not for the whole program: the default of 2.0 makes 0.5 for
  // the warm-up and 7 * 2 * 2.0 = 28 for the runs.
  double seconds = argc > 1 && !dump ? atof(argv[1]) : 2.0;
  // mkdtemp writes the final name over the six X in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zrbench-XXXXXX").string();
  std::string box = mkdtemp(tmpl.data());
  box.push_back('/');
  // The temporary stream closes at the end of this statement, so the template is written out
  // before a page is generated from it.
  std::ofstream(box + "results.hts") << kTemplate;

  auto master = GlobalDataInit(nullptr);
  master->templateBox = box;
  master->maxLoop = 50;
  master->maxSubst = 100;
  master->hooks.OutputHook = Discard;
  TabSymbAdd(master.get(), "Title", "Zoranel search", 0);
  TabSymbAdd(master.get(), "URLBase", "/static/en", 0);
  TabSymbAdd(master.get(), "HighlightOn", "<b>", 0);
  TabSymbAdd(master.get(), "HighlightOff", "</b>", 0);
  TabSymbAdd(master.get(), "Query", "report & costs", 0, true);
  TabSymbAdd(master.get(), "Count", "50", 0);

  if (dump) {  // print one literal page, to look at what is measured
    std::string page;
    auto gd = GlobalDataInit(master.get());
    gd->output = &page;
    FillResult(gd.get(), true);
    if (GeneratePage(gd.get(), "results.hts") != 0) return 1;
    fwrite(page.data(), 1, page.size(), stdout);
    return 0;
  }
  if (argc > 2) {  // one variant only, for profiling: "plain" or "literal"
    // Any second argument other than "literal" measures ordinary values, and the word is printed
    // as given.
    Variant v = RunOnce(*master, std::string(argv[2]) == "literal", seconds);
    printf("%s values: %.0f pages/s\n", argv[2], v.pages_per_s);
    return 0;
  }
  RunOnce(*master, false, seconds / 4);  // warm-up
  // The two variants alternate, so that load from other processes hits both alike.
  constexpr int kRuns = 7;
  std::vector<double> plain, literal;
  size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    plain.push_back(RunOnce(*master, false, seconds).pages_per_s);
    Variant v = RunOnce(*master, true, seconds);
    literal.push_back(v.pages_per_s);
    bytes = v.page_bytes;
  }
  std::sort(plain.begin(), plain.end());
  std::sort(literal.begin(), literal.end());
  // Sorted in ascending order, seven runs have their minimum at 0, median at 3 and maximum at 6.
  // An odd kRuns keeps the middle element a true median.
  const int mid = kRuns / 2;
  printf("page: %d rows, %zu bytes; %d runs of %.1f CPU s per variant\n", kRows, bytes, kRuns,
         seconds);
  printf("ordinary values: median %.0f pages per CPU second (min %.0f, max %.0f)\n", plain[mid],
         plain[0], plain[kRuns - 1]);
  printf("literal values:  median %.0f pages per CPU second (min %.0f, max %.0f)\n", literal[mid],
         literal[0], literal[kRuns - 1]);
  // A ratio of rates read as extra time per page: 1200 plain against 1000 literal pages is 1200 /
  // 1000 - 1, or 20 % more CPU time.
  printf("cost of literal tracking: %.1f %% (medians), %.1f %% (best runs)\n",
         (plain[mid] / literal[mid] - 1.0) * 100.0,
         (plain[kRuns - 1] / literal[kRuns - 1] - 1.0) * 100.0);
  std::filesystem::remove_all(box);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
