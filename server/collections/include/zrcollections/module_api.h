// SPDX-License-Identifier: GPL-3.0-or-later
/* module_api.h -- what a server module exports.
 *
 * A module is a shared library in the program folder (HomeDir). Templates call its functions
 * with #external(LIBRARY, FUNCTION, ARG...), and section Modules of zrsrv.cfg calls them at
 * start-up (Load<j>), for every open collection (Open<j>, COLLNAME replaced) and at exit
 * (UnLoad<j>). Each function is exported with C linkage and has the type ZrModuleFunction.
 *
 * The argument array holds, for each call argument after the function name, in order:
 *   VDKSESSION            the engine session (VdkSession) of the page, of the running indexing
 *                         job, or the server's main session;
 *   VDKCOLLECTION[name]   the collection handle (VdkCollection) of the running indexing job, or
 *                         of the open collection "name", or NULL;
 *   &symbol[:size]        two entries: a char buffer of size bytes (default 20000), cleared,
 *                         then the size as an integer ((void*)(intptr_t)size); after the call the
 *                         template symbol "symbol" is set to the buffer's text;
 *   anything else         the argument as a NUL-terminated text (URL-decoded), which the
 *                         function may change in place but must not keep.
 * At most 49 entries are filled; a NULL entry always follows the last one.
 *
 * The context is the template context of the call (opaque to modules). The result is the
 * command's ReturnValue. Calls may run on several threads at once (page threads, the
 * monitoring thread), so a module guards its own shared state. A fault inside a call is caught
 * and reported as "Exception in call"; the library is then no longer called.
 *
 * A page that a browser asks for calls a function only when the request is a POST from the
 * server's own pages, unless the module names the function as one that only reads: it exports
 * the function ZR_MODULE_READ_ONLY (ZrModuleReadOnlyFn), which returns the names of such
 * functions, ended by NULL, e.g.
 *   const char* const* ZrModuleReadOnly(void) {
 *     static const char* const names[] = {"GetFolderContents", NULL};
 *     return names;
 *   }
 * (A function rather than an exported array: a program that links a module's code and also
 * loads the module would otherwise hold two definitions of one global.)
 * The server's own calls (section Modules, indexing jobs) and the automation API's are not
 * restricted.
 */
#ifndef ZRCOLLECTIONS_MODULE_API_H_
#define ZRCOLLECTIONS_MODULE_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GlobalData;
typedef int32_t (*ZrModuleFunction)(struct GlobalData* context, void** args);

/* The exported name of the function that lists a module's functions that only read. */
#define ZR_MODULE_READ_ONLY "ZrModuleReadOnly"
typedef const char* const* (*ZrModuleReadOnlyFn)(void);

/* The most entries a call fills (a NULL entry follows them). */
#define ZR_MODULE_MAX_ARGS 49

#ifdef __cplusplus
}
#endif

#endif /* ZRCOLLECTIONS_MODULE_API_H_ */
