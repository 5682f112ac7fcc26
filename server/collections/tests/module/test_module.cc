// SPDX-License-Identifier: GPL-3.0-or-later
// A module for the module-call tests: each function shows what it received.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zrcollections/module_api.h"

namespace zr::test {
namespace {
int g_loads = 0;
// An address no mapping holds, read at run time so the compiler cannot see the fault coming.
volatile uintptr_t g_unmapped = 16;
}  // namespace
}  // namespace zr::test

extern "C" {

// Returns the number of entries before the terminating null entry.
int32_t Count(GlobalData*, void** args) {
  int32_t n = 0;
  while (args[n] != nullptr) ++n;
  return n;
}

// Entry 0 and 1 are an output buffer and its size; the following entries are texts, written
// into the buffer joined by "|". Returns the buffer's size.
int32_t Join(GlobalData*, void** args) {
  auto* out = static_cast<char*>(args[0]);
  auto size = static_cast<size_t>(reinterpret_cast<intptr_t>(args[1]));
  std::string joined;
  for (size_t i = 2; args[i] != nullptr; ++i) {
    if (i > 2) joined += '|';
    joined += static_cast<const char*>(args[i]);
  }
  std::snprintf(out, size, "%s", joined.c_str());
  return static_cast<int32_t>(size);
}

// Entry 0/1 an output buffer; entries 2 and 3 are written as pointers ("%p", "(nil)" for null).
int32_t Pointers(GlobalData*, void** args) {
  auto* out = static_cast<char*>(args[0]);
  auto size = static_cast<size_t>(reinterpret_cast<intptr_t>(args[1]));
  std::snprintf(out, size, "%p %p", args[2], args[2] != nullptr ? args[3] : nullptr);
  return 0;
}

// Two output buffers: writes "first" and leaves the second as it was given.
int32_t TwoBuffers(GlobalData*, void** args) {
  std::snprintf(static_cast<char*>(args[0]), 6, "first");
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(args[1]) +
                              reinterpret_cast<intptr_t>(args[3]));
}

// Counts its calls: Load commands run once.
int32_t Loaded(GlobalData*, void**) { return ++zr::test::g_loads; }

// Fails the way a broken module does.
int32_t Crash(GlobalData*, void**) {
  *reinterpret_cast<volatile int*>(zr::test::g_unmapped) = 1;
  return 0;
}

int32_t Raise(GlobalData*, void**) {
  ::raise(SIGBUS);
  return 0;
}

// Count only reads: a page may call it whatever its request.
const char* const* ZrModuleReadOnly(void) {
  static const char* const kNames[] = {"Count", nullptr};
  return kNames;
}

}  // extern "C"
