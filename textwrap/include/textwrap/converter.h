// SPDX-License-Identifier: GPL-3.0-or-later
/* converter.h -- the entry of a converter library, as the textwrap filter plug-in calls it.
 *
 * textwrap hands each document it converts to a converter library named on its style line: it
 * loads the library beside itself, calls its one entry and unloads it again, so a converter keeps
 * no state between documents and must not leave threads or handlers behind.
 *
 *   int fltrmain_v2(int reserved, const char* document, const char* output,
 *                   const char* const* params);
 *
 * reserved is 0. document is the path of the file to convert; output the path of an existing
 * file (mode 0600) that the converter overwrites with the document's text in UTF-8. params is a
 * list of texts: a class name, then name and value alternately, then an empty text (and a null
 * pointer after it):
 *
 *   "tfClass_MoreFileConvInfo",
 *   "mfciPdfRawOrder", "1" or "0"   text in the order of the content stream, not of the layout
 *   "mfciIndexing",    "1" or "0"   the text is for indexing (not for showing the document)
 *   "mfciSZ",          decimal      size of the document in bytes, as the engine gave it
 *   "mfciOF",          decimal      offset of the document in its file
 *   ""
 *
 * The result is 0 when the output file holds the text, anything else when the document cannot
 * be converted (the engine then rejects it). A converter may be called on several threads at
 * once, for different documents. No exception may leave the entry.
 */
#ifndef TEXTWRAP_CONVERTER_H_
#define TEXTWRAP_CONVERTER_H_

#include <string.h>

#define TEXTWRAP_CONVERTER_ENTRY "fltrmain_v2"
#define TEXTWRAP_PARAM_CLASS "tfClass_MoreFileConvInfo"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*TextwrapConverterFn)(int reserved, const char* document, const char* output,
                                   const char* const* params);

/* The value of the parameter name in params, or NULL when the list does not hold it. */
static inline const char* TextwrapParam(const char* const* params, const char* name) {
  if (params == NULL || params[0] == NULL) return NULL;
  for (const char* const* p = params + 1; p[0] != NULL && p[0][0] != '\0' && p[1] != NULL; p += 2) {
    if (strcmp(p[0], name) == 0) return p[1];
  }
  return NULL;
}

#ifdef __cplusplus
}

namespace zr::textwrap {

/* For converters written in C++: the body of the entry around convert(document, output, params),
 * which must not let an exception out of the library. Missing paths give 1, an exception 3. */
template <int (*Convert)(const char*, const char*, const char* const*)>
int TextwrapGuardedConvert(const char* document, const char* output,
                           const char* const* params) noexcept {
  if (document == nullptr || output == nullptr) return 1;
  try {
    return Convert(document, output, params);
  } catch (...) {
    return 3;
  }
}

}  // namespace zr::textwrap
#endif

#endif /* TEXTWRAP_CONVERTER_H_ */
