// SPDX-License-Identifier: GPL-3.0-or-later
// zrcoll's search, doc and watch commands (search_cmds.cc).
#ifndef ZR_TOOLS_ZRCOLL_SEARCH_CMDS_H_
#define ZR_TOOLS_ZRCOLL_SEARCH_CMDS_H_

#include <string>

namespace zr {

// True when the command word of the arguments is search, doc or watch.
bool IsSearchCommand(int argc, char** argv);

// Runs one of them. Returns the exit status: 0 success, 1 failure, 2 wrong usage.
int RunSearchCommand(int argc, char** argv, const std::string& default_common);

}  // namespace zr

#endif  // ZR_TOOLS_ZRCOLL_SEARCH_CMDS_H_
