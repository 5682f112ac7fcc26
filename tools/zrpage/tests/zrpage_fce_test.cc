// SPDX-License-Identifier: GPL-3.0-or-later
// zrpage runs the engine's functions; GetServerVariable reads the process environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zr {
namespace {

namespace fs = std::filesystem;

// The program is started directly, without a shell, so the brackets, dollar sign and non-ASCII
// text reach it unchanged.
TEST(ZrpageFceTest, ServerVariablesComeFromTheEnvironment) {
  std::string tmpl = (fs::temp_directory_path() / "zrpage-fce-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  std::ofstream(dir / "v.hts", std::ios::binary)
      << "[#GetServerVariable(ZR_TEST_VAR)][#GetServerVariable(ZR_TEST_UNSET)]"
         "[#ToUpper(#LEFT($Q, 3))]";
  std::vector<std::string> args = {ZRPAGE_BINARY, "--box",  dir.string(),
                                   "--param",     "Q=čaj!", "v.hts"};
  // The pointers refer to the strings in args, which must stay unmodified until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string var = "ZR_TEST_VAR=from the environment";
  // The child gets exactly this one variable and inherits nothing, so ZR_TEST_UNSET is certain to
  // be missing.
  std::vector<char*> envp = {var.data(), nullptr};
  fs::path out = dir / "out.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 of the child is opened on a file, which is read only after waitpid has seen the
  // child end.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::stringstream ss;
  ss << std::ifstream(out, std::ios::binary).rdbuf();
  // The unset variable gives empty text. The expected ČA shows that #LEFT counts bytes: č takes
  // two in UTF-8, so three bytes hold "ča".
  EXPECT_EQ(ss.str(), "[from the environment][][ČA]\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zr
