// The document readers are a module the engine loads when a submit first reads a document
// (reader_module.h): a process that only searches maps none of their libraries, and a submit
// still reads PDF and Word files through the module once it is loaded.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lazy_readers.h"
#include "make_pdf.h"
#include "make_zip.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Runs argv; returns its standard output, or "" with a test failure when it does not exit 0.
std::string RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(err, 0) << argv[0];
  if (err != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " status " << status;
  return out;
}

class LazyReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zr-lazy-readers-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the files and a batch naming them; returns the batch's path.
  std::string Batch(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string batch = (dir_ / "batch.bif").string();
    std::ofstream out(batch);
    for (const auto& [name, data] : files) {
      std::string path = (dir_ / "docs" / name).string();
      std::ofstream(path, std::ios::binary) << data;
      out << "VdkVgwKey: " << path
          << "\nFileExtension: " << fs::path(name).extension().string().substr(1) << "\n<<EOD>>\n";
    }
    return batch;
  }

  fs::path dir_;
};

TEST_F(LazyReadersTest, SearchingMapsNoReaderLibraryAndSubmitLoadsThem) {
  // Before any submit, this process has not loaded the module or the libraries only it links
  // (libzip excepted: the docx fixture below is written with it).
  std::vector<std::string> before;
  for (const std::string& lib : zrtest::MappedReaderLibraries()) {
    if (lib.rfind("libzip", 0) != 0) before.push_back(lib);
  }
  EXPECT_TRUE(before.empty()) << before.front();

  VdkSession session = zrtest::NewSession(ZR_COMMON_DIR);
  ASSERT_NE(session, nullptr);
  std::string coll = (dir_ / "coll").string();
  VdkCollection c = zrtest::OpenCollection(session, coll, std::string(ZR_COMMON_DIR) + "/style/fs");
  ASSERT_NE(c, nullptr);
  std::string batch = Batch({
      {"plain.txt", "a plain zebrafinch text"},
      {"paper.pdf", MakePdf({"the marmosetpage report"}, "Report", "Ann")},
      {"letter.docx", zrtest::MakeDocx("<w:p><w:r><w:t>the quokkaletter body</w:t></w:r></w:p>")},
  });
  const char* list[] = {batch.c_str()};
  VdkSubmitArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.operation = VdkSubmit_InsertFile;
  a.count = 1;
  a.list = list;
  a.reserved1 = 10;
  a.reserved2 = 11;
  ASSERT_EQ(VdkCollectionSubmit(c, &a), VdkSuccess);

  // The submit loaded the module and, through it, poppler: the check of the maps sees them.
  std::set<std::string> mapped;
  for (const std::string& lib : zrtest::MappedReaderLibraries()) mapped.insert(lib.substr(0, 11));
  EXPECT_EQ(mapped.count("libzrreader"), 1u);
  EXPECT_EQ(mapped.count("libpoppler."), 1u);

  struct Case {
    const char* query;
    long hits;
  } cases[] = {{"zebrafinch", 1}, {"marmosetpage", 1}, {"quokkaletter", 1}, {"absentword", 0}};
  for (const Case& k : cases) EXPECT_EQ(zrtest::CountHits(session, c, k.query), k.hits) << k.query;
  VdkCollectionClose(c);
  VdkSessionFree(session);

  // A process that opens the collection and searches maps the engine but no reader library.
  std::string out = RunProgram({ZR_SEARCH_PROBE, ZR_COMMON_DIR, coll, "marmosetpage"});
  EXPECT_EQ(out, "hits 1\n");
}

}  // namespace
