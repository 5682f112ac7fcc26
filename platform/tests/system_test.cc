// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/system.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "zrplatform/launcher.h"
#include "zrplatform/userstore.h"

namespace zr {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string first, because the pointer from getenv may stop being
  // valid once setenv or unsetenv runs. A null value removes the variable for the scope, which is
  // different from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Objects for the same name unwind in reverse order of construction, so each puts back what it
  // found. A variable that did not exist before is removed again, not left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  // Without a value the variable was unset, which an empty string could not express.
  std::optional<std::string> old_;
};

// newlocale builds a separate locale object, so probing for a name leaves the process locale
// alone. A null result means the system lacks that locale.
bool HasLocale(const char* name) {
  locale_t loc = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  freelocale(loc);
  return true;
}

TEST(SystemTest, ResolvePathTable) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  };
  // Both slash kinds separate parts, and an absolute path ignores the base. In "/abs//x/./y/../z"
  // the doubled slash and "." vanish and ".." cancels "y", leaving "/abs/x/z". Surplus ".." stops
  // at the root, while "..x" and ".y" are ordinary names.
  const Case cases[] = {
      {"templates", "/opt/zr/bin", "/opt/zr/bin/templates"},
      {"./templates", "/opt/zr/bin", "/opt/zr/bin/templates"},
      {"./templates/", "/opt/zr/bin/", "/opt/zr/bin/templates"},
      {"..\\categories", "/opt/zr/bin", "/opt/zr/categories"},
      {"../common", "/opt/zr/bin", "/opt/zr/common"},
      {"/abs//x/./y/../z", "/opt", "/abs/x/z"},
      {"../../../../..", "/opt/zr", "/"},
      {"", "/opt/zr/bin", "/opt/zr/bin"},
      {"/", "/opt", "/"},
      {"a b/c", "/h", "/h/a b/c"},
      {"..x/.y", "/h", "/h/..x/.y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr::ResolvePath(c.path, c.base), c.expected) << c.path << " on " << c.base;
  }
  // Without a second argument the base is the working directory.
  EXPECT_EQ(zr::ResolvePath("sub"), zr::CurrentDirectory() + "/sub");
}

TEST(SystemTest, FolderOf) {
  EXPECT_EQ(zr::FolderOf("/opt/zr/bin/zrserver"), "/opt/zr/bin");
  // The root keeps its slash, and a bare name gives "." instead of an empty folder.
  EXPECT_EQ(zr::FolderOf("/zrserver"), "/");
  EXPECT_EQ(zr::FolderOf("zrserver"), ".");
  EXPECT_EQ(zr::ProgramFolder(), zr::FolderOf(zr::ProgramPath()));
}

TEST(SystemTest, ProgramPathAndDirectories) {
  std::string program = zr::ProgramPath();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program[0], '/');
  // The test depends on "zrplatform_test" occurring in the path of the running binary, so renaming
  // that binary means changing this line too.
  EXPECT_NE(program.find("zrplatform_test"), std::string::npos) << program;
  struct stat st;
  EXPECT_EQ(stat(program.c_str(), &st), 0);

  std::string cwd = zr::CurrentDirectory();
  ASSERT_FALSE(cwd.empty());
  // Failure is reported as the errno value itself, not as -1, and 0 means success.
  EXPECT_EQ(zr::ChangeDirectory("/nonexistent/zr/folder"), ENOENT);
  EXPECT_EQ(zr::ChangeDirectory("/"), 0);
  EXPECT_EQ(zr::CurrentDirectory(), "/");
  // The working directory belongs to the whole process, so it must be put back for tests that run
  // afterwards.
  EXPECT_EQ(zr::ChangeDirectory(cwd), 0);
}

TEST(SystemTest, LoginNameMatchesTheSystem) {
  std::string out;
  int status = -1;
  // The expected name comes from the system's own id command, so the test holds under whatever
  // account runs it.
  ASSERT_EQ(zr::RunProgram({"id", "-un"}, 5000, 256, &out, &status), 0);
  ASSERT_EQ(status, 0);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  // The loop above strips the newline that id prints after the name.
  EXPECT_EQ(zr::LoginName(), out);
}

TEST(SystemTest, EnvValue) {
  ScopedEnv set("ZR_TEST_VALUE", "a b");
  ScopedEnv unset("ZR_TEST_UNSET", nullptr);
  EXPECT_EQ(zr::EnvValue("ZR_TEST_VALUE", "d"), "a b");
  EXPECT_EQ(zr::EnvValue("ZR_TEST_UNSET", "d"), "d");
  // With no fallback argument, an unset variable reads as an empty string.
  EXPECT_EQ(zr::EnvValue("ZR_TEST_UNSET"), "");
}

TEST(SystemTest, DatePictureFromStrftime) {
  struct Case {
    const char* format;
    const char* picture;
  };
  // "%-d" and "%e" give the one-letter day, "%F" and "%D" expand to whole dates, and the E and O
  // modifiers are ignored. "%OC%Oy" joins century and year into "yyyy". In "de" the literal "d" is
  // dropped, since it would read as a day in the picture, and "e" stays. In the last row "%%"
  // yields one percent sign, while "%Z" and the lone final "%" yield nothing.
  const Case cases[] = {
      {"%d.%m.%Y", "dd.MM.yyyy"},
      {"%m/%d/%y", "MM/dd/yy"},
      {"%-d/%-m/%y", "d/M/yy"},
      {"%e.%m.%Y", "d.MM.yyyy"},
      {"%Y-%m-%d", "yyyy-MM-dd"},
      {"%F", "yyyy-MM-dd"},
      {"%D", "MM/dd/yy"},
      {"%d %b, %Y", "dd MMM, yyyy"},
      {"%A %d %B %Y", "dddd dd MMMM yyyy"},
      {"%d/%m/%Ey", "dd/MM/yy"},
      {"%Od-%Om-%Oy", "dd-MM-yy"},
      {"%OC%Oy %b %Od %A", "yyyy MMM dd dddd"},
      {"%Y年%m月%d日", "yyyy年MM月dd日"},
      {"%a, %Y.eko %bren %da", "ddd, yyyy.eko MMMren dda"},
      {"%d de %B de %Y", "dd e MMMM e yyyy"},
      {"%d%%%Z%", "dd%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr::DatePictureFromStrftime(c.format), c.picture) << c.format;
  }
}

TEST(SystemTest, LocalMinuteTextIsLocalTimeToTheMinute) {
  const char* tz = std::getenv("TZ");
  // Copied before TZ changes, since setenv may invalidate the pointer. ScopedEnv alone would not
  // do here, because tzset has to run again once TZ is back.
  std::string saved = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // This moment is 22:13:20 UTC, so the text drops the 20 seconds.
  EXPECT_EQ(zr::LocalMinuteText(1700000000), "2023-11-14 22:13");
  setenv("TZ", "XXX-1", 1);  // a POSIX rule: one hour east of UTC, no zone files needed
  tzset();
  // A POSIX offset is what must be added to local time to reach UTC, so "-1" puts the local clock
  // an hour ahead, at 23:13.
  EXPECT_EQ(zr::LocalMinuteText(1700000000), "2023-11-14 23:13");
  if (tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SystemTest, ShortDatePatternFollowsTheUsersLocale) {
  // The C locale, an unknown name and an empty name share one fallback pattern.
  EXPECT_EQ(zr::ShortDatePatternForLocale("C"), "MM/dd/yy");
  EXPECT_EQ(zr::ShortDatePatternForLocale("xx_NOWHERE.UTF-8"), "MM/dd/yy");
  EXPECT_EQ(zr::ShortDatePatternForLocale(""), "MM/dd/yy");
  // The skip comes after the checks that need no installed locale, so those still run on every
  // machine.
  if (!HasLocale("de_DE.UTF-8") || !HasLocale("en_US.UTF-8")) {
    GTEST_SKIP() << "locales de_DE.UTF-8 and en_US.UTF-8 are not installed";
  }
  EXPECT_EQ(zr::ShortDatePatternForLocale("de_DE.UTF-8"), "dd.MM.yyyy");
  EXPECT_EQ(zr::ShortDatePatternForLocale("en_US.UTF-8"), "MM/dd/yyyy");

  // The three variables lead to three different patterns, so each result shows which variable was
  // used.
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv time("LC_TIME", "en_US.UTF-8");
  ScopedEnv lang("LANG", "C");
  EXPECT_EQ(zr::ShortDatePattern(), "dd.MM.yyyy") << "LC_ALL wins";
  {
    // An empty LC_ALL counts as not set, so the lookup moves on to LC_TIME. The block's end brings
    // back the outer values.
    ScopedEnv no_all("LC_ALL", "");
    EXPECT_EQ(zr::ShortDatePattern(), "MM/dd/yyyy") << "then LC_TIME";
    ScopedEnv no_time("LC_TIME", nullptr);
    EXPECT_EQ(zr::ShortDatePattern(), "MM/dd/yy") << "then LANG";
  }
  // The process locale is never touched.
  EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C");
}

TEST(SystemTest, ScreenAndShellWithoutDisplay) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  // With neither display variable set, the size is reported as 0 by 0.
  zr::ScreenSize size = zr::PrimaryScreenSize();
  EXPECT_EQ(size.width, 0);
  EXPECT_EQ(size.height, 0);
  EXPECT_FALSE(zr::ShellShowsHiddenFiles());
}

TEST(SystemTest, IdlePriorityAppliesToTheCallingThreadOnly) {
  int policy_inside = -1;
  int rc = -1;
  // The policy is changed on a short-lived thread, so the thread running the tests keeps its own.
  std::thread worker([&] {
    rc = zr::SetCurrentThreadIdlePriority();
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &policy_inside, &param);
  });
  // The join must come before rc and policy_inside are read, as the worker writes both without a
  // lock.
  worker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(policy_inside, SCHED_IDLE);
  int policy_here = -1;
  struct sched_param param;
  pthread_getschedparam(pthread_self(), &policy_here, &param);
  EXPECT_NE(policy_here, SCHED_IDLE);
}

TEST(SystemTest, ParseXrandrScreen) {
  zr::ScreenSize size;
  // The line holds three sizes, and only the pair after "current" counts, not the 8 x 8 minimum or
  // the maximum.
  EXPECT_TRUE(
      zr::ParseXrandrScreen("Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767\n"
                            "HDMI-1 connected primary 1920x1080+0+0\n",
                            &size));
  EXPECT_EQ(size.width, 1920);
  EXPECT_EQ(size.height, 1080);
  zr::ScreenSize none;
  EXPECT_FALSE(zr::ParseXrandrScreen("Can't open display\n", &none));
  EXPECT_FALSE(zr::ParseXrandrScreen("Screen 0: current x", &none));
  // A failed parse leaves the width at 0.
  EXPECT_EQ(none.width, 0);
}

TEST(UserStoreTest, ConfigHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(zr::ConfigHome(), "/srv/cfg");
  }
  ScopedEnv home("HOME", "/home/someone");
  // The XDG base directory rules accept only absolute paths, so a relative value is treated like
  // an unset one and HOME decides.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(zr::ConfigHome(), "/home/someone/.config");
  ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(zr::ConfigHome(), "/home/someone/.config");
}

TEST(UserStoreTest, PathFollowsTheRegistryKey) {
  zr::UserStore store("/cfg");
  EXPECT_EQ(store.Path(), "/cfg/zrserver.ini");
  struct Case {
    const char* key;
    const char* path;
  };
  // Parts of "." and ".." are dropped instead of followed, so "..\\..\\etc" stays below the base
  // as "/cfg/etc". A key with no parts left selects the unkeyed file, whose name is all lower
  // case, unlike "ZRServer.ini" in the keyed folders.
  const Case cases[] = {
      {"Kelmar", "/cfg/Kelmar/ZRServer.ini"},
      {"Acme\\Search", "/cfg/Acme/Search/ZRServer.ini"},
      {"..\\..\\etc", "/cfg/etc/ZRServer.ini"},
      {"../x/./y", "/cfg/x/y/ZRServer.ini"},
      {"", "/cfg/zrserver.ini"},
      {"..", "/cfg/zrserver.ini"},
  };
  // One store serves all rows, so each call must fully replace the key before it.
  for (const Case& c : cases) {
    store.SetRegistryKey(c.key);
    EXPECT_EQ(store.Path(), c.path) << c.key;
    // Folder and Path must agree: the folder plus the last part of the path has to rebuild the
    // path.
    EXPECT_EQ(store.Folder() + "/" + store.Path().substr(store.Path().rfind('/') + 1), c.path);
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(zr::UserStoreFolder(), "/cfg/Kelmar");
  EXPECT_EQ(zr::UserStoreFolder("Acme\\Search"), "/cfg/Acme/Search");
}

TEST(UserStoreTest, ReadsTheSelectedFile) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/zrstore_XXXXXX";
  std::string home = mkdtemp(tmpl);
  zr::UserStore store(home);
  // The two files hold different languages, and only the keyed one has StartTip, so each value
  // read shows which file was selected.
  ASSERT_EQ(zr::ProfileWriteString(home + "/zrserver.ini", "Server", "Language", "cs"), 1);
  ASSERT_EQ(mkdir((home + "/Kelmar").c_str(), 0700), 0);
  ASSERT_EQ(zr::ProfileWriteString(home + "/Kelmar/ZRServer.ini", "Server", "Language", "de"), 1);
  ASSERT_EQ(zr::ProfileWriteString(home + "/Kelmar/ZRServer.ini", "Server", "StartTip", "1"), 1);
  EXPECT_EQ(store.ReadString("Server", "Language", ""), "cs");
  EXPECT_EQ(store.ReadInt("Server", "StartTip", -1), -1);
  store.SetRegistryKey("Kelmar");
  // Section and key names are matched without regard to case.
  EXPECT_EQ(store.ReadString("server", "language", ""), "de");
  EXPECT_EQ(store.ReadInt("Server", "StartTip", -1), 1);
  EXPECT_EQ(store.ReadString("Server", "Missing", "dflt"), "dflt");
  // rmdir removes only empty folders, so files go first and the inner folder before the outer one.
  unlink((home + "/Kelmar/ZRServer.ini").c_str());
  rmdir((home + "/Kelmar").c_str());
  unlink((home + "/zrserver.ini").c_str());
  rmdir(home.c_str());
}

}  // namespace
}  // namespace zr
