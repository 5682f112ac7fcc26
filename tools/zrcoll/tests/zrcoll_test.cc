// zrcoll, the real binary, on a small folder of documents in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZrcollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zrcoll-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs/sub");
    std::ofstream(dir_ / "docs/a.txt") << "alpha budget";
    std::ofstream(dir_ / "docs/sub/b.html") << "<html><title>B</title><body>beta</body></html>";
    std::ofstream(dir_ / "docs/sub/c.bin", std::ios::binary) << std::string("\0\1\2\3\4", 5);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), ZRCOLL_BIN);
    args.push_back("--common");
    args.push_back(ZR_COMMON_DIR);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  std::string Coll() { return (dir_ / "coll").string(); }
  fs::path dir_;
};

TEST_F(ZrcollTest, CreateAddInfoSubmit) {
  Result r = Run({"create", Coll(), "--style", "fs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("rejected: " + (dir_ / "docs/sub/c.bin").string()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("submitted 3 documents in 1 batches, 1 rejected"), std::string::npos)
      << r.out;
  r = Run({"info", Coll()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("documents 2\nstyle fs\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("field FileExtension keyword\n"), std::string::npos);

  std::string del = (dir_ / "del.bdf").string();
  std::ofstream(del) << "VdkVgwKey: " << (dir_ / "docs/a.txt").string() << "\n<<EOD>>\n";
  r = Run({"submit", Coll(), "--delete", del});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(del));
  r = Run({"info", Coll()});
  EXPECT_EQ(r.out.rfind("documents 1\n", 0), 0u) << r.out;
}

// Odd names never split a line or a column of the output, and a link out of the folder is not
// followed.
TEST_F(ZrcollTest, OddNamesAreEscapedAndLinksStayInTheFolder) {
  fs::create_directories(dir_ / "odd");
  std::ofstream(dir_ / "odd/tab\tname.txt") << "tabbed zebra";
  std::ofstream(dir_ / "odd/bad\xff.txt") << "latin zebra";
  std::ofstream(dir_ / "odd/line\nbreak.txt") << "broken zebra";
  std::ofstream(dir_ / "secret.txt") << "secret zebra";
  fs::create_symlink(dir_ / "secret.txt", dir_ / "odd/away.txt");
  fs::create_symlink(dir_ / "odd/tab\tname.txt", dir_ / "odd/alias.txt");
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"add", Coll(), (dir_ / "odd").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string odd = (dir_ / "odd").string();
  EXPECT_NE(r.out.find("rejected: " + odd + "/line\\nbreak.txt (a line break"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("skipped: " + odd + "/away.txt (a link to a file outside the folder)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("submitted 3 documents"), std::string::npos) << r.out;

  r = Run({"search", Coll(), "--query", "zebra", "--fields", "VdkVgwKey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> keys;
  while (std::getline(lines, line)) {
    if (line.rfind("retrieved ", 0) != 0) keys.push_back(line);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{odd + "/alias.txt", odd + "/bad\\xFF.txt",
                                            odd + "/tab\\tname.txt"}))
      << r.out;
}

// explain for a file that is indexed, one the feeder skips, one the engine rejects and one that
// gives no text; times and the temporary folder are normalised.
TEST_F(ZrcollTest, ExplainTellsWhyAFileIsOrIsNotFound) {
  std::ofstream(dir_ / "docs/empty.docx");  // no bytes at all
  std::ofstream(dir_ / "docs/skip.jpg") << "picture";
  std::ofstream(dir_ / "docs/fr.txt") << "Le manuel de l\xe2\x80\x99utilisateur parle d'argent.";
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no text: " + (dir_ / "docs/empty.docx").string()), std::string::npos)
      << r.out;
  auto normalise = [&](std::string text) {
    for (const std::string& from : {dir_.string()}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), "T");
    }
    for (size_t at = 0; (at = text.find(" UTC", at)) != std::string::npos; at += 4) {
      if (at >= 19) text.replace(at - 19, 19, "TIME");
      at -= 15;
    }
    return text;
  };
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"docs/fr.txt",
       "file: T/docs/fr.txt\nfeeder: walked\ncollection: indexed\nkey: T/docs/fr.txt\n"
       "reader: text\ntitle: fr.txt\ntext: 44 bytes, 6 words\nfirst words: Le manuel de "
       "l\xe2\x80\x99utilisateur parle d'argent\nindexed at: TIME UTC\n"},
      {"docs/skip.jpg",
       "file: T/docs/skip.jpg\nfeeder: skipped (extension): no pattern of the area matches: "
       "*.txt *.html *.bin *.docx\ncollection: indexed\nkey: T/docs/skip.jpg\nreader: text\n"
       "title: skip.jpg\ntext: 7 bytes, 1 words\nfirst words: picture\nindexed at: TIME UTC\n"},
      {"docs/sub/c.bin",
       "file: T/docs/sub/c.bin\nfeeder: walked\ncollection: not indexed\nkey: T/docs/sub/c.bin\n"
       "rejected: not a document format the engine reads (at TIME UTC)\n"},
      {"docs/empty.docx",
       "file: T/docs/empty.docx\nfeeder: walked\ncollection: indexed\nkey: T/docs/empty.docx\n"
       "reader: text\ntitle: empty.docx\ntext: 0 bytes, 0 words\nindexed at: TIME UTC\n"
       "no text: empty file: no text extracted (reader: text)\n"},
      {"elsewhere/none.txt",
       "file: T/elsewhere/none.txt\nfeeder: skipped (outside the area): the file is below no "
       "folder of the area\ncollection: not indexed\nkey: T/elsewhere/none.txt\n"},
  };
  for (const Case& c : cases) {
    r = Run({"explain", Coll(), (dir_ / c.file).string(), "--area", (dir_ / "docs").string(),
             "--extensions", "txt html bin docx"});
    EXPECT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
    EXPECT_EQ(normalise(r.out), c.want) << c.file;
  }
  r = Run({"explain", Coll(), (dir_ / "docs/sub/c.bin").string(), "--area",
           (dir_ / "docs").string(), "--no-subdirs"});
  EXPECT_NE(r.out.find("feeder: skipped (subfolder)"), std::string::npos) << r.out;
  r = Run({"explain", Coll(), (dir_ / "docs/a.txt").string()});
  EXPECT_NE(r.out.find("feeder: not checked"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"explain", Coll()}).exit_code, 2);
  EXPECT_EQ(Run({"explain", (dir_ / "nocoll").string(), (dir_ / "docs/a.txt").string()}).exit_code,
            1);
}

TEST_F(ZrcollTest, FailuresExitNonZeroWithAMessage) {
  struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"info", "/nonexistent/coll"}, 1, "cannot open collection /nonexistent/coll"},
      {{"create", "COLL", "--style", "nostyle"}, 1, "cannot create collection"},
      {{"submit", "COLL", "--insert", "/nonexistent/batch"}, 1, "submit failed"},
      {{"add", "COLL", "/nonexistent/folder"}, 1, "neither a file nor a folder"},
      {{"add", "COLL"}, 2, "usage:"},
      {{"info"}, 2, "usage:"},
      {{"frob", "COLL"}, 2, "usage:"},
      {{"info", "COLL", "--locale", "klingon"}, 1, "unknown locale"},
  };
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  for (auto& c : cases) {
    for (auto& a : c.args) {
      if (a == "COLL") a = Coll();
    }
    Result r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << " in: " << r.err;
  }
}

}  // namespace
