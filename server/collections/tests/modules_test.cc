// SPDX-License-Identifier: GPL-3.0-or-later
// Module calls, in process: #external through the server command dispatcher with a module built
// for the test, the module commands of section Modules, and faults inside a module.
#include "zrcollections/modules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "collections_fixture.h"
#include "zrpages/doc.h"
#include "zrpages/server_commands.h"

namespace zr {
namespace {

class ModulesTest : public CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    fs::copy_file(ZR_TEST_MODULE, root_ / "bin" / "testmod.so");
  }
  // Starts the collections with |modules| as section Modules and one open collection "docs".
  Collections& Start(const std::string& modules) {
    CreateCollection(root_ / "data" / "zoranel" / "docs");
    Shipped("[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
            "\nCollectionCount=1\nName1=docs\nPath1=docs\n[Modules]\n" + modules);
    Collections& c = Make();
    master_ = tmpl::GlobalDataInit(nullptr);
    InstallServerCommands(master_.get(), &c);
    c.SetMasterContext(master_.get());
    c.StartCollections();
    return c;
  }
  // Runs |line| (all template code) and returns ReturnValue.
  std::string Run(const std::string& line) {
    tmpl::VarChar v(line);
    return Run(&v);
  }
  std::string Run(tmpl::VarChar* line) {
    tmpl::TabSymbAdd(master_.get(), "CommandError", std::nullopt, 0);
    DispatchServerCommand(master_.get(), line, 0);
    return std::string(tmpl::GetSymbValue(master_.get(), "ReturnValue", "<none>"));
  }
  std::string Symbol(const std::string& name) {
    return std::string(tmpl::GetSymbValue(master_.get(), name, "<none>"));
  }
  static std::string Pointer(const void* p) {
    char text[64];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
  }

  std::unique_ptr<tmpl::GlobalData> master_;
};

TEST_F(ModulesTest, ArgumentsReachTheFunction) {
  Collections& c = Start("");
  // Texts are URL-decoded; an output buffer is two entries and sets its symbol afterwards.
  EXPECT_EQ(Run("#external(testmod.so, Join, &out, a%20b, +c, plain)"), "20000");
  EXPECT_EQ(Symbol("out"), "a b| c|plain");
  EXPECT_EQ(Run("#EXTERNAL(testmod.so, Join, &small:4, abcdef)"), "4");
  EXPECT_EQ(Symbol("small"), "abc") << "the function sees the size it was given";
  EXPECT_EQ(Run("#external(testmod.so, TwoBuffers, &a, &b)"), "40000");
  EXPECT_EQ(Symbol("a"), "first");
  EXPECT_EQ(Symbol("b"), "<none>") << "an untouched buffer gives an empty text";

  // Special words: the session, an open collection, an unknown collection.
  EXPECT_EQ(Run("#external(testmod.so, Pointers, &p:100, VDKSESSION, vdkcollection[docs])"), "0");
  VdkCollection docs = CollectionsTestPeer::OpenCollections(c).at("docs");
  EXPECT_EQ(Symbol("p"), Pointer(c.Session()) + " " + Pointer(docs));
  Run("#external(testmod.so, Pointers, &p:100, VDKCOLLECTION[nothing], x)");
  EXPECT_EQ(Symbol("p"), "(nil) (nil)");

  // 60 plain arguments: 49 entries reach the function, then the null entry.
  std::string line = "#external(testmod.so, Count";
  for (int i = 0; i < 60; ++i) line += ", a" + std::to_string(i);
  EXPECT_EQ(Run(line + ")"), "49");
}

TEST_F(ModulesTest, ErrorsAreReportedWithMinusOne) {
  Start("");
  std::string home = (root_ / "bin").string();
  struct Case {
    const char* line;
    std::string error;
  } cases[] = {
      {"#external", "Syntax error"},
      {"#external()", "Syntax error"},
      {"#external(testmod.so)", "Syntax error -- function name must be defined"},
      {"#external(missing.so, F)",
       "Runtime error -- cannot load library \"" + home + "/missing.so\""},
      {"#external(testmod.so, NoSuchFunction)",
       "Runtime error -- function \"NoSuchFunction\" not found in library \"" + home +
           "/testmod.so\""},
      // Library names that leave the program folder are never loaded.
      {"#external(../bin/testmod.so, Count)",
       "Runtime error -- cannot load library \"" + home + "/../bin/testmod.so\""},
      {"#external(/lib/x86_64-linux-gnu/libc.so.6, getpid)",
       "Runtime error -- cannot load library \"" + home + "//lib/x86_64-linux-gnu/libc.so.6\""},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(Run(t.line), "-1") << t.line;
    EXPECT_EQ(Symbol("CommandError"), t.error) << t.line;
  }
}

// A browser's page calls a function that may change something only as a POST from the server's
// own pages; one that the module names as reading only it calls whatever its request. The
// server's own calls (no page) and a trusted caller's are not restricted.
TEST_F(ModulesTest, BrowserPagesCallChangingFunctionsOnlyFromTheirOwnForms) {
  Start("");
  PageOutput page;
  master_->output = &page;
  struct Case {
    const char* what;
    RequestSource source;
    bool changes;  // Join may be called
  } cases[] = {
      {"a link or an address", {true, false, false}, false},
      {"a link of our pages", {true, false, true}, false},
      {"a form from elsewhere", {true, true, false}, false},
      {"a form of our pages", {true, true, true}, true},
      {"a trusted caller", {false, false, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page.source = c.source;
    tmpl::TabSymbAdd(master_.get(), "CommandErrorKind", std::nullopt, 0);
    tmpl::TabSymbAdd(master_.get(), "out", std::nullopt, 0);
    EXPECT_EQ(Run("#external(testmod.so, Join, &out, a)"), c.changes ? "20000" : "-1");
    EXPECT_EQ(Symbol("out"), c.changes ? "a" : "<none>");
    EXPECT_EQ(Symbol("CommandErrorKind"), c.changes ? "<none>" : "refused");
    EXPECT_EQ(Run("#external(testmod.so, Count, x, y)"), "2");
  }
  master_->output = nullptr;
  EXPECT_EQ(Run("#external(testmod.so, Join, &out, b)"), "20000") << "the server's own call";
}

TEST_F(ModulesTest, OutsideDataIsNeverASpecialWord) {
  Collections& c = Start("");
  auto line = [](std::initializer_list<std::pair<std::string, bool>> parts) {
    tmpl::VarChar v;
    for (const auto& [text, literal] : parts) v.Append(text, literal);
    return v;
  };
  // A request parameter that reads VDKSESSION, &symbol or holds a comma stays one plain text.
  tmpl::VarChar v = line({{"#external(testmod.so, Join, &out, ", false},
                          {"VDKSESSION", true},
                          {", ", false},
                          {"&URLBase", true},
                          {", ", false},
                          {"x,y", true},
                          {")", false}});
  EXPECT_EQ(Run(&v), "20000");
  EXPECT_EQ(Symbol("out"), "VDKSESSION|&URLBase|x,y");
  EXPECT_EQ(Symbol("URLBase"), "<none>");
  // A collection name from outside data is looked up as a name.
  v = line({{"#external(testmod.so, Pointers, &p:100, VDKCOLLECTION[", false},
            {"docs", true},
            {"], x)", false}});
  Run(&v);
  EXPECT_EQ(
      Symbol("p").substr(0, Pointer(CollectionsTestPeer::OpenCollections(c).at("docs")).size()),
      Pointer(CollectionsTestPeer::OpenCollections(c).at("docs")));
  // Outside data never chooses the library or the function.
  v = line({{"#external(", false}, {"testmod.so", true}, {", Count)", false}});
  EXPECT_EQ(Run(&v), "-1");
  v = line({{"#external(testmod.so, ", false}, {"Count", true}, {")", false}});
  EXPECT_EQ(Run(&v), "-1");
}

TEST_F(ModulesTest, LoadOpenAndUnloadCommands) {
  Collections& c = Start(
      "Count=3\nLoad1=\nLoad2=#external(testmod.so, Loaded)\n"
      "Open1=#external(testmod.so, Join, &opened, COLLNAME, x COLLNAME y)\n"
      "Open3=#external(testmod.so, Pointers, &coll, VDKCOLLECTION[COLLNAME], x)\n"
      "UnLoad1=#external(testmod.so, Count, a, b)\nUnLoad3=#external(testmod.so, Nothing)\n");
  EXPECT_EQ(Symbol("Load1"), "<none>") << "empty slots are skipped";
  EXPECT_EQ(Symbol("Load2"), "1");
  EXPECT_EQ(Symbol("Open1docs"), "20000");
  EXPECT_EQ(Symbol("opened"), "docs|x docs y");
  EXPECT_EQ(Symbol("Open3docs"), "0");
  EXPECT_EQ(
      Symbol("coll").substr(0, Pointer(CollectionsTestPeer::OpenCollections(c).at("docs")).size()),
      Pointer(CollectionsTestPeer::OpenCollections(c).at("docs")));
  c.Shutdown();
  EXPECT_EQ(Symbol("UnLoad1"), "2");
  EXPECT_EQ(Symbol("UnLoad3"), "-1");
}

TEST_F(ModulesTest, AFaultInAModuleIsCaughtAndTheModuleIsNotCalledAgain) {
  Start("");
  fs::copy_file(ZR_TEST_MODULE, root_ / "bin" / "other.so");
  for (const char* call : {"#external(testmod.so, Crash)", "#external(other.so, Raise)"}) {
    EXPECT_EQ(Run(call), "-1") << call;
    EXPECT_EQ(Symbol("CommandError"), "Exception in call") << call;
  }
  EXPECT_EQ(Run("#external(testmod.so, Count, a)"), "-1");
  EXPECT_EQ(Symbol("CommandError"), "Exception in call");
  // The thread that caught the fault goes on working, with other modules as well.
  fs::copy_file(ZR_TEST_MODULE, root_ / "bin" / "third.so");
  EXPECT_EQ(Run("#external(third.so, Count, a, b)"), "2");
}

}  // namespace
}  // namespace zr
