// SPDX-License-Identifier: GPL-3.0-or-later
/* A converter for the textwrap tests. What it does depends on the document's bytes:
 *   "fail..."    returns 7 and writes nothing
 *   "nothing..." returns 0 without touching the output file
 *   "params..."  writes its arguments: "<reserved>|<document>|<output>|<param>|...", one text
 *                per parameter up to the terminating empty text
 *   "huge..."    makes the output file one byte longer than 64 MB (sparse, nothing written)
 *   anything else: copies the document's bytes to the output file as they are
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "textwrap/converter.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int fltrmain_v2(int reserved, const char* document, const char* output,
                       const char* const* params) {
  FILE* in = fopen(document, "rb");
  if (in == NULL) return 1;
  char data[4096];
  size_t n = fread(data, 1, sizeof data, in);
  fclose(in);
  if (n >= 4 && memcmp(data, "fail", 4) == 0) return 7;
  if (n >= 7 && memcmp(data, "nothing", 7) == 0) return 0;
  FILE* out = fopen(output, "wb");
  if (out == NULL) return 2;
  if (n >= 6 && memcmp(data, "params", 6) == 0) {
    fprintf(out, "%d|%s|%s", reserved, document, output);
    for (const char* const* p = params; p != NULL && *p != NULL && **p != '\0'; ++p) {
      fprintf(out, "|%s", *p);
    }
  } else if (n >= 4 && memcmp(data, "huge", 4) == 0) {
    if (ftruncate(fileno(out), (64L << 20) + 1) != 0) {
      fclose(out);
      return 2;
    }
  } else {
    fwrite(data, 1, n, out);
  }
  return fclose(out) == 0 ? 0 : 2;
}
