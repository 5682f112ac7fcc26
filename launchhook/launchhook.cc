// SPDX-License-Identifier: GPL-3.0-or-later
// launchhook.so: when a host process loads it, it starts zrserver from the library's own folder.
//
// The library has no exports and keeps no state: its constructor finds the library's own file
// (dladdr on a function of its own) and hands the path to LaunchServerBeside (launch.h), which
// starts the server with the library's folder as the server's current directory. The host's
// current directory stays as it was: changing it would change it under every thread of the host.
// A Linux library cannot refuse to load, so it stays loaded and does nothing more; a failed start
// goes unnoticed.
#include <dlfcn.h>

#include "launch.h"

namespace zr {
namespace {

__attribute__((constructor)) void LaunchHookLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LaunchHookLoaded), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  (void)zr::LaunchServerBeside(info.dli_fname);
}

}  // namespace
}  // namespace zr
