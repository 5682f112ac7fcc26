// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped converters: pdftext.so, epubtext.so and progconv.so called directly, and through
// textwrap.so in the engine's filter chain (a collection of the shipped style "textwrap").
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "make_pdf.h"
#include "test_files.h"
#include "textwrap/converter.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"
#include "zrtest/engine.h"
#include "zrtest/files.h"

namespace fs = std::filesystem;
using zr::test::MakePdf;
using zr::test::ReadFile;
using zr::test::TempDir;
using zr::test::WriteFile;
using zr::test::Xhtml;
using Clock = std::chrono::steady_clock;

namespace zr::textwrap {
namespace {

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

TextwrapConverterFn Converter(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<TextwrapConverterFn>(dlsym(lib, TEXTWRAP_CONVERTER_ENTRY));
}

using zr::test::ScopedEnv;

// A converter called on one document, as textwrap calls it.
class ConverterTest : public ::testing::Test {
 protected:
  int Run(TextwrapConverterFn fn, const std::string& name, const std::string& data,
          const char* raw_order = "0") {
    doc_ = dir_ / name;
    WriteFile(doc_, data);
    WriteFile(out_, "stale text of an earlier document");
    const char* const params[] = {TEXTWRAP_PARAM_CLASS,
                                  "mfciPdfRawOrder",
                                  raw_order,
                                  "mfciIndexing",
                                  "1",
                                  "mfciSZ",
                                  "0",
                                  "mfciOF",
                                  "0",
                                  "",
                                  nullptr};
    return fn(0, doc_.c_str(), out_.c_str(), params);
  }
  std::string Output() const { return ReadFile(out_); }

  TempDir dir_;
  std::string doc_;
  const std::string out_ = dir_ / "wrpOUTPUT";
};

TEST_F(ConverterTest, PdftextWritesThePagesInLayoutOrRawOrder) {
  TextwrapConverterFn pdftext = Converter(TEXTWRAP_PDFTEXT);
  ASSERT_NE(pdftext, nullptr);
  ASSERT_EQ(Run(pdftext, "a.pdf", MakePdf({"Alpha words", "Beta words"}, "T", "A")), 0);
  std::string text = Output();
  size_t alpha = text.find("Alpha words"), feed = text.find('\f'), beta = text.find("Beta words");
  ASSERT_NE(alpha, std::string::npos) << text;
  ASSERT_NE(beta, std::string::npos) << text;
  EXPECT_LT(alpha, feed);
  EXPECT_LT(feed, beta);

  // "Lower" is drawn first, further down the page; "Upper" second, above it.
  std::string page = "Lower) Tj ET BT /F1 18 Tf 72 750 Td (Upper";
  ASSERT_EQ(Run(pdftext, "b.pdf", MakePdf({page}, "T", "A")), 0);
  text = Output();
  EXPECT_LT(text.find("Upper"), text.find("Lower")) << "layout order: " << text;
  ASSERT_EQ(Run(pdftext, "b.pdf", MakePdf({page}, "T", "A"), "1"), 0);
  text = Output();
  EXPECT_LT(text.find("Lower"), text.find("Upper")) << "raw order: " << text;
}

TEST_F(ConverterTest, PdftextFailsOnWhatIsNoPdf) {
  TextwrapConverterFn pdftext = Converter(TEXTWRAP_PDFTEXT);
  ASSERT_NE(pdftext, nullptr);
  std::string pdf = MakePdf({"Some words"}, "T", "A");
  EXPECT_NE(Run(pdftext, "garbage.pdf", "this is not a PDF at all"), 0);
  EXPECT_NE(Run(pdftext, "empty.pdf", ""), 0);
  EXPECT_NE(Run(pdftext, "cut.pdf", pdf.substr(0, 20)), 0);
  const char* const params[] = {TEXTWRAP_PARAM_CLASS, "", nullptr};
  EXPECT_NE(pdftext(0, (dir_ / "missing.pdf").c_str(), out_.c_str(), params), 0);
}

TEST_F(ConverterTest, PdftextFailsOnEncryptedPdfThatNeedAPassword) {
  TextwrapConverterFn pdftext = Converter(TEXTWRAP_PDFTEXT);
  ASSERT_NE(pdftext, nullptr);
  // Encrypted with an empty user password, the document opens without asking: the encryption
  // is sound, and the text comes out.
  ASSERT_EQ(Run(pdftext, "open.pdf", zr::test::MakeEncryptedPdf("Sealed words", "")), 0);
  EXPECT_NE(Output().find("Sealed words"), std::string::npos) << Output();
  EXPECT_NE(Run(pdftext, "locked.pdf", zr::test::MakeEncryptedPdf("Sealed words", "secret")), 0);
}

TEST_F(ConverterTest, EpubtextReadsTheSpineInReadingOrder) {
  TextwrapConverterFn epubtext = Converter(TEXTWRAP_EPUBTEXT);
  ASSERT_NE(epubtext, nullptr);
  std::string book = dir_ / "book.epub";
  ASSERT_TRUE(zr::test::MakeEpub(
      book, {{"one.xhtml", Xhtml("<p>Alpha &amp; omega</p><script>var hidden = 1;</script>")},
             {"two.xhtml", Xhtml("<h1>Beta</h1><p>gamma&#x2014;delta</p>")}}));
  ASSERT_EQ(Run(epubtext, "book.epub", ReadFile(book)), 0);
  std::string text = Output();
  size_t alpha = text.find("Alpha & omega"), beta = text.find("Beta\n");
  ASSERT_NE(alpha, std::string::npos) << text;
  ASSERT_NE(beta, std::string::npos) << text;
  EXPECT_LT(alpha, beta) << "the spine's order, not the archive's";
  EXPECT_NE(text.find("gamma\xE2\x80\x94"
                      "delta"),
            std::string::npos)
      << text;
  for (const char* absent : {"hidden", "color", "Chapter", "Test book"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  }
}

TEST_F(ConverterTest, EpubtextWithoutPackageReadsTheArchiveOrder) {
  TextwrapConverterFn epubtext = Converter(TEXTWRAP_EPUBTEXT);
  ASSERT_NE(epubtext, nullptr);
  std::string book = dir_ / "loose.epub";
  ASSERT_TRUE(zr::test::MakeEpub(
      book, {{"b.html", Xhtml("<p>first stored</p>")}, {"a.xhtml", Xhtml("<p>second</p>")}},
      false));
  ASSERT_EQ(Run(epubtext, "loose.epub", ReadFile(book)), 0);
  std::string text = Output();
  ASSERT_NE(text.find("second"), std::string::npos) << text;
  EXPECT_LT(text.find("first stored"), text.find("second"));
}

TEST_F(ConverterTest, EpubtextFailsWithoutDocuments) {
  TextwrapConverterFn epubtext = Converter(TEXTWRAP_EPUBTEXT);
  ASSERT_NE(epubtext, nullptr);
  EXPECT_NE(Run(epubtext, "plain.epub", "not a zip archive"), 0);
  std::string empty = dir_ / "empty.epub";
  ASSERT_TRUE(zr::test::MakeEpub(empty, {}, false));
  EXPECT_NE(Run(epubtext, "x.epub", ReadFile(empty)), 0);
}

// progconv with a configuration of the test's own in $XDG_CONFIG_HOME/zoranel/converters.cfg.
class ProgconvTest : public ConverterTest {
 protected:
  void SetUp() override {
    fs::create_directories(config_.path() / "zoranel");
    WriteFile(config_ / "zoranel/converters.cfg",
              "[echo]\nCommand = printf \"%s|%s\" {file} \"two words\"\n"
              "[prefix]\nCommand = printf %s name={file}\n"
              "[slow]\nCommand = sleep 30\nTimeout = 1\n"
              "[flood]\nCommand = yes\nMaxOutputMB = 1\n"
              "[missing]\nCommand = /nonexistent/zr-converter {file}\n"
              "[false]\nCommand = false\n"
              "[empty]\nCommand =\n"
              "[djv]\nCommand = printf overlaid\n");
    progconv_ = Converter(TEXTWRAP_PROGCONV);
    ASSERT_NE(progconv_, nullptr);
  }
  TempDir config_;
  ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};
  TextwrapConverterFn progconv_ = nullptr;
};

TEST_F(ProgconvTest, RunsTheConfiguredProgramWithoutAShell) {
  ASSERT_EQ(Run(progconv_, "a b;$(x).ECHO", "ignored"), 0);
  EXPECT_EQ(Output(), doc_ + "|two words");
  ASSERT_EQ(Run(progconv_, "doc.prefix", ""), 0);
  EXPECT_EQ(Output(), "name=" + doc_);
}

TEST_F(ProgconvTest, TheUsersFileOverlaysTheShippedOne) {
  // The shipped converters.cfg beside progconv.so runs djvutxt for .djv.
  ASSERT_TRUE(fs::exists(FolderOf(TEXTWRAP_PROGCONV) + "converters.cfg"));
  ASSERT_EQ(Run(progconv_, "page.djv", ""), 0);
  EXPECT_EQ(Output(), "overlaid");
}

TEST_F(ProgconvTest, FailuresAndLimits) {
  struct Case {
    const char* name;
    double max_seconds;
  } cases[] = {
      {"x.slow", 10}, {"x.flood", 10},  {"x.missing", 5},   {"x.false", 5},
      {"x.empty", 5}, {"x.unknown", 5}, {"noextension", 5}, {"x.defaults", 5},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    EXPECT_NE(Run(progconv_, c.name, "data"), 0) << c.name;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), c.max_seconds) << c.name;
  }
  // The flood was cut at its cap.
  ASSERT_NE(Run(progconv_, "y.flood", "data"), 0);
  EXPECT_EQ(fs::file_size(out_), 1u << 20);
}

// The engine with collections whose filters are textwrap and the shipped converters.
class EngineTest : public ::testing::Test {
 protected:
  struct Recorder {
    std::vector<std::string> messages;
    std::vector<std::string> rejected;
  };

  static int16_t OnMessage(void* user, const VdkMessageRec* m) {
    static_cast<Recorder*>(user)->messages.emplace_back(m->text);
    return 0;
  }
  static int16_t OnEvent(void* user, const VdkEventRec* ev) {
    if (ev->eventBits & VdkEvent_Rejected) {
      for (uint16_t i = 0; i < ev->numKeys; ++i) {
        static_cast<Recorder*>(user)->rejected.emplace_back(ev->keys[i]);
      }
    }
    return 0;
  }

  void SetUp() override {
    fs::create_directories(dir_.path() / "docs");
    VdkSessionNewArgRec a = zr::test::SessionArgs(ZR_COMMON_DIR);
    a.charmap = "8859";
    a.dateInput = "DMY";
    a.messageCallback = OnMessage;
    a.messageUser = &rec_;
    a.messageMask = 0x7F;
    a.further = 21;
    ASSERT_EQ(VdkSessionNew(&session_, &a), VdkSuccess);
  }
  void TearDown() override {
    if (coll_ != nullptr) {
      EXPECT_EQ(VdkCollectionClose(coll_), VdkSuccess);
    }
    if (session_ != nullptr) {
      EXPECT_EQ(VdkSessionFree(session_), VdkSuccess);
    }
  }

  // Makes a style folder from style text in which "textwrap.so" names the built plug-in.
  std::string StyleFolder(std::string text) {
    const std::string plugin = std::string(" ") + TEXTWRAP_SO + " ";
    for (size_t at = text.find(" textwrap.so "); at != std::string::npos;
         at = text.find(" textwrap.so ", at + plugin.size())) {
      text.replace(at, 13, plugin);
    }
    fs::create_directories(dir_.path() / "style");
    WriteFile(dir_ / "style/style.zrs", text);
    return dir_ / "style";
  }

  void CreateCollection(const std::string& style_folder) {
    std::string path = dir_ / "coll";
    VdkCollectionOpenArgRec a = zr::test::OpenArgs(path, style_folder);
    a.eventCallback = OnEvent;
    a.eventUser = &rec_;
    a.eventMask = 0x0E00;
    ASSERT_EQ(VdkCollectionOpen(session_, &coll_, &a), VdkSuccess);
  }

  std::string Doc(const std::string& name) { return dir_ / ("docs/" + name); }

  // A collection of the shipped style "textwrap", with the plug-in named where the build made
  // it, and no converters.cfg of the user's.
  void ShippedStyle() {
    fs::create_directories(dir_.path() / "config");
    user_config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir_ / "config");
    CreateCollection(
        StyleFolder(ReadFile(std::string(ZR_COMMON_DIR) + "/style/textwrap/style.zrs")));
  }

  // Indexes the documents (name, bytes) through one batch file.
  void Index(const std::vector<std::pair<std::string, std::string>>& docs) {
    std::vector<zr::test::BatchDoc> batch;
    for (const auto& [name, data] : docs) {
      batch.push_back({name,
                       data,
                       {{"Folder", dir_ / "docs"},
                        {"DisplayName", name},
                        {"FileSize", std::to_string(data.size())}}});
    }
    ASSERT_EQ(zr::test::IndexDocs(coll_, dir_ / "batch.bif", dir_ / "docs", batch), VdkSuccess);
  }

  // The number of documents a search for query finds.
  uint32_t Hits(const std::string& query) {
    const long hits = zr::test::CountHits(session_, coll_, query);
    return hits < 0 ? ~0u : static_cast<uint32_t>(hits);
  }

  bool HasMessage(const std::string& part) const {
    for (const std::string& m : rec_.messages) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> user_config_;
  Recorder rec_;
  VdkSession session_ = nullptr;
  VdkCollection coll_ = nullptr;
};

TEST_F(EngineTest, TheShippedStyleIndexesPdfAndEpub) {
  ShippedStyle();
  std::string book = dir_ / "book.epub";
  ASSERT_TRUE(zr::test::MakeEpub(book, {{"ch1.xhtml", Xhtml("<p>The wombat digs.</p>")},
                                        {"ch2.xhtml", Xhtml("<p>Night falls.</p>")}}));
  Index({{"paper.pdf", MakePdf({"the quokka smiles"}, "Paper", "A. Author")},
         {"book.epub", ReadFile(book)},
         {"notes.txt", "plain platypus notes"},
         // Rejected by pdftext: the PDF reached the filter, not the engine's own PDF reader.
         {"broken.pdf", "%PDF-1.4 quokka but nothing else"}});
  EXPECT_EQ(rec_.rejected, std::vector<std::string>{Doc("broken.pdf")});
  EXPECT_TRUE(HasMessage("Document rejected: " + Doc("broken.pdf") + ": filter " + TEXTWRAP_SO +
                         " failed"));
  EXPECT_EQ(Hits("quokka"), 1u);
  EXPECT_EQ(Hits("wombat"), 1u);
  EXPECT_EQ(Hits("platypus"), 1u);
}

TEST_F(EngineTest, TheShippedStyleIndexesDjvuThroughDjvutxt) {
  if (!zr::test::HaveDjvuTools()) {
    GTEST_SKIP() << "djvulibre-bin (cjb2, djvused, djvutxt) is not installed";
  }
  ShippedStyle();
  std::string page = dir_ / "page.djvu";
  ASSERT_TRUE(zr::test::MakeDjvu(page, {"numbat", "burrow"}));
  Index({{"page.djvu", ReadFile(page)}, {"blank.djvu", "AT&TFORM but no page"}});
  EXPECT_EQ(rec_.rejected, std::vector<std::string>{Doc("blank.djvu")});
  EXPECT_EQ(Hits("numbat"), 1u);
  EXPECT_EQ(Hits("burrow"), 1u);
}

TEST_F(EngineTest, ConvertersStoppedAtTheirLimitsRejectTheDocument) {
  TempDir config;
  fs::create_directories(config.path() / "zoranel");
  WriteFile(config / "zoranel/converters.cfg",
            "[slow]\nCommand = sleep 30\nTimeout = 1\n"
            "[flood]\nCommand = yes flood\nMaxOutputMB = 1\n"
            "[cat]\nCommand = cat {file}\n");
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  CreateCollection(
      StyleFolder("name conv\nfield FileExtension keyword\n"
                  "filter slow,flood,cat textwrap.so textwrap progconv.so\n"));
  auto start = Clock::now();
  Index({{"hang.slow", "sleeps"}, {"many.flood", "floods"}, {"fine.cat", "echidna spines"}});
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
  EXPECT_EQ(rec_.rejected, (std::vector<std::string>{Doc("hang.slow"), Doc("many.flood")}));
  EXPECT_TRUE(HasMessage("Document rejected: " + Doc("hang.slow") + ": filter"));
  EXPECT_TRUE(HasMessage("Document rejected: " + Doc("many.flood") + ": filter"));
  EXPECT_EQ(Hits("echidna"), 1u);
  EXPECT_EQ(Hits("flood"), 0u);
}

}  // namespace
}  // namespace zr::textwrap
