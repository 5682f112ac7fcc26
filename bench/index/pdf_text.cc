// SPDX-License-Identifier: GPL-3.0-or-later
// PDF text extraction side by side: poppler's physical layout (what the engine's reader uses),
// poppler's raw content order, poppler's reading order, and MuPDF's structured text. Reads PDF
// paths from standard input; prints the CPU time of each method and how its words (split and
// lower-cased as Xapian's term generator does) differ from the physical layout's, file by file
// with an argument (the first six missing and extra words of each). Built by hand:
//
//   g++ -O2 -std=c++20 pdf_text.cc -o pdf_text $(pkg-config --cflags --libs poppler-cpp)
//       -lxapian -lmupdf -lmupdf-third -lmujs -lgumbo -lopenjp2 -ljbig2dec -ljpeg -lz -lm
//       $(pkg-config --libs freetype2 harfbuzz)
//
// (Debian: libpoppler-cpp-dev libxapian-dev libmupdf-dev libmujs-dev libgumbo-dev
// libopenjp2-7-dev libjbig2dec0-dev.)
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
extern "C" {
#include <mupdf/fitz.h>
}
#include <xapian.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ctime>

namespace zr {
namespace {

static double Cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static std::string Utf8(const poppler::ustring& s) {
  auto b = s.to_utf8();
  return std::string(b.begin(), b.end());
}
static void Quiet(const std::string&, void*) {}

static std::string Poppler(const std::string& data, int mode) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), (int)data.size()));
  if (!doc || doc->is_locked()) return "";
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    if (!p) continue;
    if (mode == 0)
      out += Utf8(p->text());
    else if (mode == 1)
      out += Utf8(p->text(poppler::rectf(), poppler::page::raw_order_layout));
    else
      out += Utf8(p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    out += '\f';
  }
  return out;
}

// Appends the text of page i and a form feed (nothing for a page that fails).
static void MupdfPage(fz_context* ctx, fz_document* doc, int i, std::string* out) {
  fz_stext_page* sp = nullptr;
  fz_buffer* buf = nullptr;
  fz_var(sp);
  fz_var(buf);
  fz_try(ctx) {
    fz_page* page = fz_load_page(ctx, doc, i);
    fz_stext_options opts{};
    sp = fz_new_stext_page_from_page(ctx, page, &opts);
    fz_drop_page(ctx, page);
    buf = fz_new_buffer_from_stext_page(ctx, sp);
    unsigned char* d = nullptr;
    size_t len = fz_buffer_storage(ctx, buf, &d);
    out->append(reinterpret_cast<const char*>(d), len);
    *out += '\f';
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, buf);
    fz_drop_stext_page(ctx, sp);
  }
  fz_catch(ctx) {}
}

static int MupdfPages(fz_context* ctx, fz_document* doc) {
  int n = 0;
  fz_var(n);
  fz_try(ctx) { n = fz_count_pages(ctx, doc); }
  fz_catch(ctx) { return 0; }
  return n;
}

static std::string Mupdf(fz_context* ctx, const std::string& path) {
  std::string out;
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) { doc = fz_open_document(ctx, path.c_str()); }
  fz_catch(ctx) { return ""; }
  int n = MupdfPages(ctx, doc);
  for (int i = 0; i < n; ++i) MupdfPage(ctx, doc, i, &out);
  fz_drop_document(ctx, doc);
  return out;
}

// Words as Xapian's term generator splits them: runs of word characters, lower-cased.
static std::set<std::string> Words(const std::string& t) {
  std::set<std::string> w;
  std::string cur;
  for (Xapian::Utf8Iterator it(t), end; it != end; ++it) {
    unsigned ch = *it;
    if (Xapian::Unicode::is_wordchar(ch))
      Xapian::Unicode::append_utf8(cur, Xapian::Unicode::tolower(ch));
    else if (!cur.empty()) {
      w.insert(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) w.insert(cur);
  return w;
}

int Main(int argc) {
  poppler::set_debug_error_function(Quiet, nullptr);
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  fz_register_document_handlers(ctx);
  fz_set_warning_callback(
      ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(
      ctx, [](void*, const char*) {}, nullptr);
  const char* names[] = {"poppler-physical", "poppler-raw", "poppler-reading", "mupdf"};
  double secs[4] = {0, 0, 0, 0};
  size_t bytes[4] = {0, 0, 0, 0};
  size_t missing[4] = {0, 0, 0, 0}, extra[4] = {0, 0, 0, 0}, base_words = 0,
         same_files[4] = {0, 0, 0, 0};
  int files = 0;
  std::string path;
  while (std::getline(std::cin, path)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    std::string text[4];
    for (int m = 0; m < 4; ++m) {
      double t0 = Cpu();
      text[m] = m < 3 ? Poppler(data, m) : Mupdf(ctx, path);
      secs[m] += Cpu() - t0;
      bytes[m] += text[m].size();
    }
    auto base = Words(text[0]);
    base_words += base.size();
    for (int m = 1; m < 4; ++m) {
      auto w = Words(text[m]);
      size_t miss = 0, ext = 0;
      for (auto& x : base) miss += !w.count(x);
      for (auto& x : w) ext += !base.count(x);
      missing[m] += miss;
      extra[m] += ext;
      same_files[m] += (miss == 0 && ext == 0);
      if (argc > 1 && (miss || ext)) {
        std::printf("%s %s: %zu missing %zu extra of %zu\n", names[m], path.c_str(), miss, ext,
                    base.size());
        int shown = 0;
        for (auto& x : base)
          if (!w.count(x) && shown++ < 6) std::printf("   - %s\n", x.c_str());
        shown = 0;
        for (auto& x : w)
          if (!base.count(x) && shown++ < 6) std::printf("   + %s\n", x.c_str());
      }
    }
    ++files;
  }
  std::printf("%d files, %zu distinct words per file summed (physical)\n", files, base_words);
  for (int m = 0; m < 4; ++m) {
    std::printf(
        "%-18s %8.2f s cpu %10zu bytes  words missing %7zu extra %7zu  identical word sets "
        "%zu/%d\n",
        names[m], secs[m], bytes[m], missing[m], extra[m], m == 0 ? files : same_files[m], files);
  }
  fz_drop_context(ctx);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char**) { return zr::Main(argc); }
