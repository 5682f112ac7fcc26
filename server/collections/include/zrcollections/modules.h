// SPDX-License-Identifier: GPL-3.0-or-later
// Module calls: functions of shared libraries in the program folder that templates call with
// #external(LIBRARY, FUNCTION, ARG...), and the module commands of section Modules of the
// settings (Load<j> at start-up, Open<j> for every open collection, UnLoad<j> at exit). What a
// module function receives is described in module_api.h.
//
// Libraries load on their first call and stay loaded until the process ends. A library name must
// stay in the program folder (no leading "/", no ".."), and the library name, the function name
// and the special argument words (VDKSESSION, VDKCOLLECTION[, &symbol) count only when they are
// template code: outside data reaching a call is always plain text.
//
// A fault inside a module function (a segmentation fault, a bus error, an arithmetic or illegal
// instruction trap) is caught on the calling thread and reported as "Exception in call"; the
// library is not called again, since the fault may have left its own state broken.
//
// Threads: calls run on the caller's thread (page threads, the monitoring thread, the main
// thread); the library table is shared and locked.
#ifndef ZRCOLLECTIONS_MODULES_H_
#define ZRCOLLECTIONS_MODULES_H_

#include <cstdint>
#include <string_view>

#include "zrcollections/collections.h"
#include "zrtemplate/template.h"

namespace zr {

// Runs the module call |line| in |gd|: errors are reported into the page of |gd| when it has
// one. Returns the function's result, or -1 on any error.
int32_t CallModuleFunction(Collections& c, tmpl::GlobalData* gd, const tmpl::VarChar& line);

// Runs the commands Load<j> or UnLoad<j> (|prefix| "Load" or "UnLoad") for j = 1 to
// Modules/Count in |master| and sets the symbol "<prefix><j>" there to each result.
void RunModuleCommands(Collections& c, tmpl::GlobalData* master, std::string_view prefix);

// Runs Open<j> for every open collection, COLLNAME replaced by its name, and sets the symbol
// "Open<j><name>" in |master| to each result.
void RunCollectionModuleCommands(Collections& c, tmpl::GlobalData* master);

}  // namespace zr

// The host side of a module's change notification: marks collection |name| due for its update
// now (a watched mail folder changed). Returns 0, or -1 when there is no such collection. Exported
// from zrserver so that modules find it with dlsym(RTLD_DEFAULT, "ZrHostScheduleUpdate").
extern "C" int32_t ZrHostScheduleUpdate(const char* name);

#endif  // ZRCOLLECTIONS_MODULES_H_
