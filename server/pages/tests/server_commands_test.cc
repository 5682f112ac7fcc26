// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/server_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zrpages/doc.h"
#include "zrtest/files.h"

namespace zr {
namespace {

int g_calls = 0;
std::string g_output;

int32_t CountArgs(tmpl::GlobalData*, const tmpl::VarChar& line) {
  ++g_calls;
  return static_cast<int32_t>(ServerCommandArgs(line).size());
}
int32_t One(tmpl::GlobalData*, const tmpl::VarChar&) { return 1; }
int32_t Two(tmpl::GlobalData*, const tmpl::VarChar&) { return 2; }

void Capture(tmpl::GlobalData*, std::string_view text) { g_output.append(text); }

class ServerCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // #tlong is registered before #tlongest: the longer name wins whatever the order.
    RegisterServerCommands({
        {"#tcount", CountArgs, true, false, -1},
        {"#tchange", CountArgs, true, true, {}},
        {"#tplain", CountArgs, false, false, {}},
        {"#tlong", One, true, false, {}},
        {"#tlongest", Two, true, false, {}},
    });
  }
};

// The row decides: a state change a browser's link may not make is refused before the function
// runs, a missing argument list gives the row's syntax-error result, and only rows that return a
// value set ReturnValue.
TEST_F(ServerCommandsTest, RowsDecideRefusalSyntaxErrorAndResult) {
  struct Case {
    const char* line;
    bool browser_link;  // a browser's GET: no state change
    std::optional<std::string> result;
    int calls;
    std::optional<std::string> kind;
  } cases[] = {
      {"#tcount(a, b)", false, "2", 1, std::nullopt},
      {"  #TCOUNT(a)", false, "1", 1, std::nullopt},
      {"#tcount", false, "-1", 0, std::nullopt},
      {"#tchange(a, b, c)", false, "3", 1, std::nullopt},
      {"#tchange(a, b, c)", true, "1", 0, "refused"},
      {"#tcount(a, b)", true, "2", 1, std::nullopt},
      {"#tplain(a)", true, std::nullopt, 1, std::nullopt},
      {"#tlongest(x)", false, "2", 0, std::nullopt},
      {"#tlong(x)", false, "1", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::unique_ptr<tmpl::GlobalData> gd = tmpl::GlobalDataInit(nullptr);
    PageOutput out;
    out.source.browser = c.browser_link;
    gd->output = &out;
    InstallServerCommandDispatcher(gd.get());
    g_calls = 0;
    tmpl::VarChar line(c.line);
    EXPECT_EQ(gd->hooks.DispatchServerCommand(gd.get(), &line, 0), tmpl::kCmdDone);
    const tmpl::TabSymbEntry* result = tmpl::GetSymbEntry(gd.get(), "ReturnValue");
    EXPECT_EQ(result != nullptr && result->value ? std::optional<std::string>(*result->value)
                                                 : std::nullopt,
              c.result)
        << c.line;
    EXPECT_EQ(g_calls, c.calls) << c.line;
    const tmpl::TabSymbEntry* kind = tmpl::GetSymbEntry(gd.get(), "CommandErrorKind");
    EXPECT_EQ(
        kind != nullptr && kind->value ? std::optional<std::string>(*kind->value) : std::nullopt,
        c.kind)
        << c.line;
  }
}

// A line no row matches is written into the page as it stands.
TEST_F(ServerCommandsTest, UnknownLineGoesToTheOutput) {
  std::unique_ptr<tmpl::GlobalData> gd = tmpl::GlobalDataInit(nullptr);
  gd->hooks.OutputHook = Capture;
  g_output.clear();
  tmpl::VarChar line("#nosuch(a) text");
  DispatchServerCommand(gd.get(), &line, 0);
  EXPECT_EQ(g_output, "#nosuch(a) text");
  EXPECT_EQ(tmpl::GetSymbEntry(gd.get(), "ReturnValue"), nullptr);
}

// Only the lines the template engine hands to the host count, in .hts files of the language
// folders; a registered name matches as the dispatcher matches it.
TEST_F(ServerCommandsTest, FindsTheTemplateCommandsNoComponentRegistered) {
  test::TempDir root("zrcommands");
  ASSERT_TRUE(
      test::WriteFile(root / "en/a.hts",
                      "#IF '$x' == '1'\n#LAB top\n#DO(T)\n#DONE\n  #tplain(a)\n#REM #nothing\n"
                      "#NoSuch(1)\ntext #notacommand\n#tcountmore\n#Other.Word x\n"));
  ASSERT_TRUE(test::WriteFile(root / "cs/b.hts", "#tcount(a)\n\t#missing\n"));
  ASSERT_TRUE(test::WriteFile(root / "en/notes.txt", "#ignored\n"));
  ASSERT_TRUE(test::WriteFile(root / "top.hts", "#ignoredtoo\n"));
  std::vector<UnregisteredCommand> missing = UnregisteredTemplateCommands(root.path().string());
  std::vector<std::pair<std::string, std::string>> found;
  for (const UnregisteredCommand& u : missing) found.emplace_back(u.template_file, u.command);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"cs/b.hts", "#missing"}, {"en/a.hts", "#nosuch"}, {"en/a.hts", "#other.word"}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace zr
