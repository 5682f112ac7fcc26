// SPDX-License-Identifier: GPL-3.0-or-later
// What every program of the package answers to --help and --version, as its manual page says:
// the usage on standard output and status 0, or the program's name with the release and the
// build number. A wrong command line gets the usage on standard error and status 2 (each
// program's own Usage()).
#ifndef ZRPLATFORM_CLI_H_
#define ZRPLATFORM_CLI_H_

#include <cstdio>
#include <cstring>

namespace zr {

// The release (the project version's first two numbers in CMakeLists.txt, the second with two
// digits) and the build number (its third): the server's $Version and $BuildNumber too.
inline constexpr char kReleaseVersion[] = "2.00";
inline constexpr char kBuildNumber[] = "320";

// When |arg| is --help or --version, prints the answer to standard output and returns 0 (1 when
// standard output cannot be written); otherwise -1, and the program reads |arg| as usual.
inline int AnswerHelpOrVersion(const char* arg, const char* program, const char* usage) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(usage, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    std::printf("%s %s (build %s)\n", program, kReleaseVersion, kBuildNumber);
  } else {
    return -1;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace zr

#endif  // ZRPLATFORM_CLI_H_
