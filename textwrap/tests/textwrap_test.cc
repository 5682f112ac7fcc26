// SPDX-License-Identifier: GPL-3.0-or-later
// The textwrap plug-in through its descriptor table, driven by a stand-in for the engine's token
// stream, with a test converter whose output each case chooses (tests/test_converter.c).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_files.h"
#include "vdk/vdk_filter.h"

namespace fs = std::filesystem;
using zr::test::ReadFile;
using zr::test::TempDir;
using zr::test::WriteFile;

namespace zr::textwrap {
namespace {

// Loads the plug-in's shared library, takes its functions from fixed slots of the descriptor table
// and runs them against a queue of tokens held in memory. Serve queues tokens and an end token;
// the service pulls them through Read and hands results to Write and finished files to Release,
// which only record the pointers the tests compare. Create must succeed before Serve can work, and
// Reset has to run before the next Create, because the filter object holds one state at a time.
// Expected texts depend on a test converter that chooses its output by the document's content.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// textwrap.so, loaded once, with the entries of its descriptor table.
struct Plugin {
  // These pointers stay null when loading stops early; SetUp tests create to detect that.
  const void* const* table = nullptr;
  VdkTstrCapabilitiesFn capabilities = nullptr;
  VdkTstrNewFn create = nullptr;
  VdkTstrInitFn init = nullptr;
  VdkTstrFreeFn release = nullptr;
  VdkTstrServiceFn service = nullptr;
  VdkTstrTokenFreeFn token_free = nullptr;

  static const Plugin& Get() {
    // Built on first use and kept for the whole run. The library is not closed here, so the
    // function pointers stay valid for every test.
    static const Plugin* plugin = new Plugin();
    return *plugin;
  }

 private:
  Plugin() {
    void* lib = dlopen(TEXTWRAP_SO, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    auto entry = reinterpret_cast<VdkFilterEntryFn>(dlsym(lib, "textwrap"));
    if (entry == nullptr || entry(&table) != 0 || table == nullptr) return;
    // After the interface name in slot 0 the table alternates names and values, so a function sits
    // one slot after its name: TstrNew is named in slot 3 and its function is in slot 4.
    auto fn = [&](size_t i) { return const_cast<void*>(table[i]); };
    capabilities = reinterpret_cast<VdkTstrCapabilitiesFn>(fn(2));
    create = reinterpret_cast<VdkTstrNewFn>(fn(4));
    init = reinterpret_cast<VdkTstrInitFn>(fn(6));
    release = reinterpret_cast<VdkTstrFreeFn>(fn(8));
    service = reinterpret_cast<VdkTstrServiceFn>(fn(10));
    token_free = reinterpret_cast<VdkTstrTokenFreeFn>(fn(12));
  }
};

TEST(TextwrapTable, DescriptorTableNamesTheInterfaceAndItsEntries) {
  void* lib = dlopen(TEXTWRAP_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto entry = reinterpret_cast<VdkFilterEntryFn>(dlsym(lib, "textwrap"));
  ASSERT_NE(entry, nullptr);
  const void* const* table = nullptr;
  ASSERT_EQ(entry(&table), 0);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(static_cast<const char*>(table[0]), "TstrIOFilter");
  const char* const names[] = {"TstrCapabilities", "TstrNew",       "TstrInit",      "TstrFree",
                               "TstrService",      "TstrTokenFree", "Multithreading"};
  // Entry i has its name in slot 1 + 2i and its value in slot 2 + 2i. The last, i = 6, is named in
  // slot 13, and its value in slot 14 is a number, so the pointer check stops at i = 5.
  for (size_t i = 0; i < 7; ++i) {
    ASSERT_NE(table[1 + 2 * i], nullptr) << i;
    EXPECT_STREQ(static_cast<const char*>(table[1 + 2 * i]), names[i]);
    if (i < 6) {
      EXPECT_NE(table[2 + 2 * i], nullptr) << names[i];
    }
  }
  // The slot carries the number 2 in the pointer itself, so it is cast back and must not be
  // dereferenced.
  EXPECT_EQ(reinterpret_cast<intptr_t>(table[14]), 2);
  EXPECT_EQ(table[15], nullptr);
  EXPECT_EQ(table[16], nullptr);
  // Only the entry is exported.
  EXPECT_EQ(dlsym(lib, "TstrNew"), nullptr);
  // The failure case that uses textwrap.so as its own converter relies on this name being absent.
  EXPECT_EQ(dlsym(lib, "fltrmain_v2"), nullptr);
}

// The engine's side of one filter object: upstream tokens, and what the filter wrote and
// released.
struct Stream {
  // Plain pointers without ownership; the fixture keeps the tokens alive.
  std::deque<VdkToken*> input;
  // Mixes tokens the plug-in allocated with ones it passed through, which is why Reset has to tell
  // them apart.
  std::vector<VdkToken*> written;
  std::vector<VdkToken*> released;
  // Any value but 0 is returned by every Read before the queue is looked at, and no token is
  // handed out.
  int16_t read_status = 0;
};

Stream* StreamOf(VdkFilterObject* f) { return static_cast<Stream*>(f->engine); }

int16_t Read(VdkFilterObject* f, VdkToken** token) {
  Stream* s = StreamOf(f);
  if (s->read_status != 0) return s->read_status;
  // An empty queue reports an error, so a service that read on past the end token would return -5
  // instead of looping forever.
  if (s->input.empty()) return -5;
  *token = s->input.front();
  s->input.pop_front();
  return 0;
}
int16_t Release(VdkFilterObject* f, VdkToken* token) {
  // Nothing is freed here: tests still compare the pointer afterwards, and the fixture owns the
  // token.
  StreamOf(f)->released.push_back(token);
  return 0;
}
int16_t Write(VdkFilterObject* f, VdkToken* token) {
  StreamOf(f)->written.push_back(token);
  return 0;
}
const VdkStreamOps kOps = {Read, Release, Write};

class TextwrapTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs. Reset then finds no
  // written tokens and no state, so it calls none of the null plug-in pointers.
  void SetUp() override {
    ASSERT_NE(plugin_.create, nullptr) << "textwrap.so did not load";
    const char* tmp = getenv("TMPDIR");
    // Copied because the later setenv may invalidate the pointer from getenv. The flag beside it
    // separates an unset variable from an empty one, so TearDown can restore either.
    if (tmp != nullptr) saved_tmpdir_ = tmp;
    had_tmpdir_ = tmp != nullptr;
    fs::create_directories(dir_.path() / "tmp");
    // The plug-in creates its file under TMPDIR, so a folder of the test's own lets TempFiles
    // count exactly what the plug-in left there.
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fo_.size = sizeof fo_;
    fo_.version = VDK_VERSION;
    fo_.stream = &stream_;
    fo_.ops = &kOps;
    // Read, Write and Release find the Stream through engine, while the plug-in copies stream into
    // the text tokens it makes.
    fo_.engine = &stream_;
    end_.type = VdkToken_End;
    end_.stream = &stream_;
  }

  void TearDown() override {
    Reset();
    if (had_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Gives the tokens the filter made back to it, releases the filter and empties the stream.
  void Reset() {
    // Passed-through tokens are owned by the fixture, and token_free would call free on memory
    // that did not come from malloc.
    for (VdkToken* t : stream_.written) {
      if (!Ours(t)) {
        EXPECT_EQ(plugin_.token_free(&fo_, t), 0);
      }
    }
    if (fo_.state != nullptr) plugin_.release(&fo_);
    // Assigning in place keeps the address that fo_ and the tokens point to. Tokens and paths
    // already made stay alive until the fixture is destroyed.
    stream_ = Stream();
  }

  // TstrNew on the filter object with these texts (kept alive by the fixture).
  int16_t Create(const char* args, const char* folder = nullptr) {
    // fo_ receives pointers into these members, so they must outlive the call. A null args is
    // passed on as null, but a null folder selects the default one.
    args_ = args != nullptr ? args : "";
    folder_ = folder != nullptr ? folder : kConverterFolder;
    fo_.args = args != nullptr ? args_.c_str() : nullptr;
    fo_.folder = folder_.c_str();
    return plugin_.create(&fo_);
  }

  // A file token for a document holding data; the fixture owns it.
  VdkToken* File(const std::string& data, uint32_t size = 0, uint32_t offset = 0) {
    // Each string is allocated separately because tokens keep its c_str(): a short string stored
    // directly in the vector would move when the vector grows.
    paths_.push_back(std::make_unique<std::string>(dir_ / ("doc" + std::to_string(paths_.size()))));
    WriteFile(*paths_.back(), data);
    VdkToken* t = Own();
    t->type = VdkToken_File;
    t->path = paths_.back()->c_str();
    t->fileSize = size;
    t->fileOffset = offset;
    return t;
  }

  VdkToken* Own() {
    tokens_.push_back(std::make_unique<VdkToken>());
    tokens_.back()->stream = &stream_;
    return tokens_.back().get();
  }

  // Ownership is decided by address, not by type, since an upstream text token looks like one made
  // by the filter.
  bool Ours(const VdkToken* t) const {
    if (t == &end_) return true;
    for (const auto& o : tokens_) {
      if (o.get() == t) return true;
    }
    return false;
  }

  // Runs the service over tokens followed by the end token.
  int16_t Serve(std::vector<VdkToken*> tokens) {
    for (VdkToken* t : tokens) stream_.input.push_back(t);
    stream_.input.push_back(&end_);
    return plugin_.service(&fo_);
  }

  // The texts of the text tokens the filter made, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (VdkToken* t : stream_.written) {
      // Built from pointer and length, so a wrong length in the token shows up in the comparison.
      if (!Ours(t) && t->type == VdkToken_Text) texts.emplace_back(t->text, t->length);
    }
    return texts;
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "tmp")) {
      names.push_back(e.path().string());
    }
    return names;
  }

  // Keeps the trailing slash, because the plug-in joins folder and converter name without adding
  // one.
  static inline const std::string kConverterFolder = FolderOf(TEXTWRAP_TESTCONV);
  static inline const std::string kArgs = "textwrap.so textwrap testconv.so";
  const Plugin& plugin_ = Plugin::Get();
  TempDir dir_;
  Stream stream_;
  VdkFilterObject fo_{};
  VdkToken end_{};
  std::string args_, folder_;
  std::vector<std::unique_ptr<std::string>> paths_;
  std::vector<std::unique_ptr<VdkToken>> tokens_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(TextwrapTest, CreateRefusesArgumentsWithoutAConverter) {
  // Without the slash the two parts run together: "/a/lib" and "testconv.so" give
  // "/a/libtestconv.so", which does not exist.
  const std::string no_slash = kConverterFolder.substr(0, kConverterFolder.size() - 1);
  struct Case {
    const char* what;
    const char* args;
    const char* folder;
  } cases[] = {
      {"no argument string", nullptr, nullptr},
      {"empty argument string", "", nullptr},
      {"empty folder", kArgs.c_str(), ""},
      {"no space", "testconv.so", nullptr},
      {"nothing after the last space", "textwrap.so textwrap testconv.so ", nullptr},
      {"only spaces after the first word", "textwrap.so    ", nullptr},
      {"converter missing", "textwrap.so textwrap nosuch.so", nullptr},
      {"folder without its trailing slash", kArgs.c_str(), no_slash.c_str()},
  };
  // No Reset is needed between cases: each refusal comes before the temporary file is made and
  // before state is set.
  for (const Case& c : cases) {
    EXPECT_EQ(Create(c.args, c.folder), -2) << c.what;
    EXPECT_EQ(fo_.state, nullptr) << c.what;
    EXPECT_TRUE(TempFiles().empty()) << c.what;
  }
  // Set directly, since Create would replace a null folder with the default.
  fo_.args = kArgs.c_str();
  fo_.folder = nullptr;
  EXPECT_EQ(plugin_.create(&fo_), -2) << "no folder";
}

TEST_F(TextwrapTest, CreateFailsWithoutATemporaryFolder) {
  // The converter is found here, so the failure comes from creating the temporary file, after the
  // state was allocated; state must still end up null.
  setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(Create(kArgs.c_str()), -2);
  EXPECT_EQ(fo_.state, nullptr);
}

TEST_F(TextwrapTest, TheTemporaryFileIsPrivateAndRemovedWithTheFilter) {
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  ASSERT_NE(fo_.state, nullptr);
  std::vector<std::string> temps = TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(fs::path(temps[0]).filename().string().substr(0, 3), "wrp");
  struct stat st;
  ASSERT_EQ(stat(temps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A second filter object has a file of its own.
  VdkFilterObject other = fo_;
  // The copy shares arguments and folder but must not start with the first object's state.
  other.state = nullptr;
  ASSERT_EQ(plugin_.create(&other), 0);
  EXPECT_EQ(TempFiles().size(), 2u);
  plugin_.release(&other);
  EXPECT_EQ(other.state, nullptr);
  // Removed even when it was made read-only.
  chmod(temps[0].c_str(), 0400);
  plugin_.release(&fo_);
  EXPECT_EQ(fo_.state, nullptr);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TextwrapTest, ParametersReachTheConverterAsWritten) {
  // The indexing value is 1 only after init with mode 0; mode 1 or no init leaves it 0. The raw
  // order option is a case-sensitive substring search, so "x-PdfRawOrderly" turns it on and
  // "-pdfraworder" does not.
  struct Case {
    std::string args;
    bool init;
    uint32_t mode;
    const char* raw;
    const char* indexing;
  } cases[] = {
      {kArgs, true, 0, "0", "1"},
      {kArgs, true, 1, "0", "0"},
      {kArgs, false, 0, "0", "0"},
      {"textwrap.so textwrap -PdfRawOrder testconv.so", true, 0, "1", "1"},
      {"textwrap.so textwrap x-PdfRawOrderly testconv.so", true, 0, "1", "1"},
      {"textwrap.so textwrap -pdfraworder testconv.so", true, 0, "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " mode " + std::to_string(c.mode));
    ASSERT_EQ(Create(c.args.c_str()), 0);
    VdkFilterOptions options{sizeof(VdkFilterOptions), VDK_VERSION, c.mode};
    if (c.init) {
      ASSERT_EQ(plugin_.init(&fo_, &options), 0);
    }
    // 4294967295 is the largest uint32_t; printed as a signed 32-bit number it would read -1.
    VdkToken* file = File("params", 4294967295u, 56);
    ASSERT_EQ(Serve({file}), 0);
    std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    std::string temp = TempFiles().at(0);
    EXPECT_EQ(texts[0], std::string("0|") + file->path + "|" + temp +
                            "|tfClass_MoreFileConvInfo|mfciPdfRawOrder|" + c.raw +
                            "|mfciIndexing|" + c.indexing + "|mfciSZ|4294967295|mfciOF|56");
    // Also removes the temporary file, so that at(0) in the next case can only find that case's
    // file.
    Reset();
  }
}

TEST_F(TextwrapTest, ConverterOutputBecomesOneTextToken) {
  // The zero byte case gives its length, 6 + 1 + 5 = 12, because a string built from the literal
  // alone would already stop at the zero.
  struct Case {
    const char* what;
    std::string output;
    std::string text;
  } cases[] = {
      {"words", "hello world\n", "hello world\n"},
      {"empty output", "", ""},
      {"a zero byte ends the text", std::string("before\0after", 12), "before"},
      {"UTF-8", "žluťoučký kůň", "žluťoučký kůň"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Create(kArgs.c_str()), 0);
    VdkToken* file = File(c.output);
    ASSERT_EQ(Serve({file}), 0);
    ASSERT_EQ(stream_.written.size(), 2u);
    VdkToken* text = stream_.written[0];
    ASSERT_FALSE(Ours(text));
    EXPECT_EQ(text->type, VdkToken_Text);
    EXPECT_EQ(text->stream, fo_.stream);
    // Length counts bytes, not characters: the Czech sample has 13 characters, six of them two
    // bytes long, so 19.
    EXPECT_EQ(text->length, c.text.size());
    EXPECT_EQ(std::string(text->text), c.text);
    EXPECT_EQ(stream_.written[1], &end_);
    EXPECT_EQ(stream_.released, std::vector<VdkToken*>{file});
    Reset();
  }
}

TEST_F(TextwrapTest, OtherTokensPassThroughUnchanged) {
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  VdkToken* upstream_text = Own();
  upstream_text->type = VdkToken_Text;
  VdkToken* other = Own();
  // A type that is neither file nor end, so the service should write the same pointer on and
  // continue.
  other->type = 300;
  VdkToken* file = File("converted");
  ASSERT_EQ(Serve({upstream_text, file, other}), 0);
  ASSERT_EQ(stream_.written.size(), 4u);
  EXPECT_EQ(stream_.written[0], upstream_text);
  EXPECT_EQ(std::string(stream_.written[1]->text), "converted");
  EXPECT_EQ(stream_.written[2], other);
  EXPECT_EQ(stream_.written[3], &end_);
  EXPECT_EQ(stream_.released, std::vector<VdkToken*>{file});
}

TEST_F(TextwrapTest, EachDocumentOfAStreamGetsItsOwnText) {
  // The temporary file serves every document: a converter that writes nothing for the second
  // one must not hand on the first one's text.
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  VdkToken* first = File("first document");
  VdkToken* second = File("nothing");
  VdkToken* third = File("third");
  ASSERT_EQ(Serve({first, second, third}), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"first document", "", "third"}));
  EXPECT_EQ(stream_.released, (std::vector<VdkToken*>{first, second, third}));
}

TEST_F(TextwrapTest, AFailedConversionFailsTheServiceAndGivesTheFileBack) {
  // The junk file has to exist, because create checks for the converter with stat; only loading it
  // during the service fails.
  TempDir junk;
  WriteFile(junk / "junk.so", "not a library");
  const std::string junk_folder = junk.path().string() + "/";
  const std::string plugin_folder = FolderOf(TEXTWRAP_SO);
  struct Case {
    const char* what;
    std::string args;
    std::string folder;
    std::string data;
  } cases[] = {
      {"converter fails", kArgs, kConverterFolder, "fail"},
      {"output over 64 MB", kArgs, kConverterFolder, "huge"},
      {"converter is not a library", "textwrap junk.so", junk_folder, "x"},
      {"library without fltrmain_v2", "textwrap textwrap.so", plugin_folder, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Create(c.args.c_str(), c.folder.c_str()), 0);
    VdkToken* file = File(c.data);
    VdkToken* after = File("never converted");
    // The service stops at the first failure, so the second file and the end token stay queued
    // until Reset clears them.
    EXPECT_EQ(Serve({file, after}), -2);
    EXPECT_TRUE(stream_.written.empty());
    EXPECT_EQ(stream_.released, std::vector<VdkToken*>{file});
    Reset();
  }
}

TEST_F(TextwrapTest, AFileTokenWithoutPathFails) {
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  VdkToken* file = File("x");
  file->path = "";
  EXPECT_EQ(Serve({file}), -2);
  EXPECT_EQ(stream_.released, std::vector<VdkToken*>{file});
}

TEST_F(TextwrapTest, ReadErrorsEndTheService) {
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  // A value other than the plug-in's own -2 shows that the stream's status is handed back as it
  // is.
  stream_.read_status = -7;
  EXPECT_EQ(plugin_.service(&fo_), -7);
  EXPECT_TRUE(stream_.written.empty());
}

TEST_F(TextwrapTest, OperationsCheckTheirArguments) {
  VdkFilterCaps caps{sizeof(VdkFilterCaps), VDK_VERSION, 0};
  EXPECT_EQ(plugin_.capabilities(&fo_, nullptr), -2);
  EXPECT_EQ(plugin_.capabilities(&fo_, &caps), 0);
  EXPECT_EQ(caps.capabilities, 5u);

  VdkFilterOptions options{sizeof(VdkFilterOptions), VDK_VERSION, 0};
  EXPECT_EQ(plugin_.init(&fo_, &options), -2) << "no state";
  EXPECT_EQ(plugin_.service(&fo_), -2) << "no state";
  ASSERT_EQ(Create(kArgs.c_str()), 0);
  EXPECT_EQ(plugin_.init(&fo_, nullptr), -2);
  // Round 0 removes the whole operations table, and rounds 1 to 3 one function each from a fresh
  // copy.
  for (int missing = 0; missing < 4; ++missing) {
    VdkStreamOps ops = kOps;
    if (missing == 1) ops.read = nullptr;
    if (missing == 2) ops.release = nullptr;
    if (missing == 3) ops.write = nullptr;
    fo_.ops = missing == 0 ? nullptr : &ops;
    EXPECT_EQ(plugin_.service(&fo_), -2) << missing;
  }
  // The last copy went out of scope with the loop, so fo_ must not keep pointing at it.
  fo_.ops = &kOps;
  plugin_.release(&fo_);
  plugin_.release(&fo_);  // a second release finds no state and does nothing
}

TEST_F(TextwrapTest, TokenFreeTakesOnlyTheTokensItMakes) {
  EXPECT_EQ(plugin_.token_free(&fo_, nullptr), -2);
  VdkToken* file = File("x");
  EXPECT_EQ(plugin_.token_free(&fo_, file), -2);
  EXPECT_EQ(file->type, VdkToken_File);
  // Allocated with calloc, and the text below with strdup, because token_free hands both to free.
  auto* end = static_cast<VdkToken*>(calloc(1, sizeof(VdkToken)));
  end->type = VdkToken_End;
  EXPECT_EQ(plugin_.token_free(&fo_, end), 0);
  auto* text = static_cast<VdkToken*>(calloc(1, sizeof(VdkToken)));
  text->type = VdkToken_Text;
  text->text = strdup("words");
  text->length = 5;
  EXPECT_EQ(plugin_.token_free(&fo_, text), 0);
}

}  // namespace
}  // namespace zr::textwrap
