// SPDX-License-Identifier: GPL-3.0-or-later
// Process and user facts the server asks of the platform: the program path and its folder, the
// current directory and path resolution, the login name, environment variables, the user's short
// date pattern, the screen size, the file manager's show-hidden setting and thread priority.
//
// All functions are thread-safe (none calls setlocale or changes process state, except
// ChangeDirectory, which changes the process's current directory for every thread).
#ifndef ZRPLATFORM_SYSTEM_H_
#define ZRPLATFORM_SYSTEM_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// Full path of the running program file (from /proc/self/exe), or "" when it cannot be read.
std::string ProgramPath();

// The folder of the running program file (HomeDir), or "" when the program path cannot be read.
std::string ProgramFolder();

// |path| cut at its last "/" (the "/" removed): the folder of a file. "/" for a file in the root
// folder, "." for a name without a folder.
std::string FolderOf(std::string_view path);

// The current directory, or "" when it cannot be read.
std::string CurrentDirectory();

// Makes |path| the current directory. Returns 0 or the errno value.
[[nodiscard]] int ChangeDirectory(const std::string& path);

// Makes |path| absolute against |base| (the current directory when |base| is empty) and cleans it
// lexically: "\" counts as a separator (settings written on Windows use it), repeated separators
// collapse, "." parts go, ".." removes the part before it (never climbing above "/"), and no
// trailing "/" remains except for "/" itself. Symbolic links are not resolved. An empty |path|
// gives the cleaned |base|.
std::string ResolvePath(std::string_view path, std::string_view base = {});

// The login name of the process's user from the password database, or "" when there is none.
std::string LoginName();

// The home folder of the process's user from the password database, or "" when there is none.
std::string PasswordHome();

// The value of environment variable |name|, or |def| when it is unset.
std::string EnvValue(const char* name, std::string_view def = {});

// |bytes| random bytes from the kernel's secure source (getrandom), as lower-case hex digits;
// for secrets (the access token, one-time codes, capability keys). Returns "" when the source
// fails, which callers treat as a fault.
std::string SecureRandomHex(size_t bytes);
// Whether two secrets are equal, compared in a time that does not tell where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// The user's short date pattern as a picture of d, M and y runs ("dd.MM.yyyy", "MM/dd/yy"), from
// nl_langinfo(D_FMT) of the LC_TIME locale named by LC_ALL, LC_TIME or LANG (first one set and
// not empty); the "C" locale when none is set or the named locale is not installed.
std::string ShortDatePattern();

// The same for a named locale ("" or an unknown name: the "C" locale).
std::string ShortDatePatternForLocale(const char* locale_name);

// A time (seconds since 1970) as the pages show it: local time, "YYYY-MM-DD hh:mm".
std::string LocalMinuteText(int64_t seconds);

// Converts a strftime date format into a picture: %d "dd", %e and %-d "d", %m "MM", %-m "M",
// %y "yy", %Y "yyyy", %C "yy" (so %C%y gives "yyyy"), %b and %h "MMM", %B "MMMM", %a "ddd",
// %A "dddd", %D "MM/dd/yy", %F "yyyy-MM-dd", %% "%"; E and O modifiers and padding flags are
// ignored, other conversions dropped. Literal letters d, M, y and g are dropped (a picture reader
// would take them for fields); all other literal text is copied.
std::string DatePictureFromStrftime(std::string_view format);

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The primary screen's size in pixels: asked of xrandr when an X display is named by DISPLAY and
// the program is installed; 0 x 0 otherwise (no display, Wayland only, or no answer within two
// seconds).
ScreenSize PrimaryScreenSize();

// Reads the "current W x H" of xrandr's first screen line. Returns false when there is none.
bool ParseXrandrScreen(std::string_view text, ScreenSize* size);

// Whether the desktop's file chooser is set to show hidden files (gsettings key
// org.gtk.Settings.FileChooser show-hidden), asked only when a display exists; false when the
// setting or the program is missing.
bool ShellShowsHiddenFiles();

// Moves the calling thread to the idle scheduling class (it runs only when nothing else wants the
// processor), the way background indexing threads should run. Returns 0 or the errno value.
[[nodiscard]] int SetCurrentThreadIdlePriority();

// Whether SIGTERM or SIGINT waits for the process: the server blocks both and takes them on a
// thread of its own once it serves, so long steps before that look here to stay stoppable.
bool StopSignalPending();

// Raises the soft limit of open files to the hard limit. Returns the soft limit in force
// afterwards (the old one when it cannot be raised), or -1 when it cannot be read.
int64_t RaiseOpenFileLimit();

}  // namespace zr

#endif  // ZRPLATFORM_SYSTEM_H_
