// SPDX-License-Identifier: GPL-3.0-or-later
// The work of launchhook.so, kept apart from the library's constructor so that tests can call it
// with any path.
//
// LaunchServerBeside starts the program "zrserver" that lies in the folder of |library_path|,
// with that folder as the program's current directory. The caller's own current directory, signal
// handling and open files are left as they are, and no child process of the caller is left behind
// (the program is started by a short-lived intermediate child, which is reaped here, so the
// server belongs to init or the session's subreaper, never to the host). The server runs in a
// session of its own with an empty signal mask, default signal handling, standard input, output
// and error on /dev/null and no other inherited files. It is started with no arguments, as the
// user would start it; a second server hands over to the first by the server's own single-instance
// rule.
//
// A path without any "/" has an empty folder: the program is then "zrserver" in the caller's
// current directory (nothing is changed there).
//
// Uses only fixed buffers: it runs inside a library constructor of an unknown host.
#ifndef LAUNCHHOOK_LAUNCH_H_
#define LAUNCHHOOK_LAUNCH_H_

namespace zr {

// Returns 0 when the program started, -1 when it did not (path too long, no such program, no
// process could be made). Never throws; safe to call from a library constructor.
int LaunchServerBeside(const char* library_path) noexcept;

}  // namespace zr

#endif  // LAUNCHHOOK_LAUNCH_H_
