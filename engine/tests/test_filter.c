// SPDX-License-Identifier: GPL-3.0-or-later
/* A filter plug-in for the engine's tests: turns a file token into one text token holding
 * "filtered:" followed by the file's bytes in upper case. Files whose name contains "fail" make
 * the service fail. Everything else passes through. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdk/vdk_filter.h"

// Exports a table of named callbacks through which a host drives the filter. New allocates a state
// block that Init requires and Free drops, while Service does the work in one loop, pulling tokens
// through the host's read and pushing results through its write. Text built in Service is heap
// memory that TokenFree later gives back.
#define EXPORT __attribute__((visibility("default")))

static int16_t Caps(VdkFilterObject* f, VdkFilterCaps* caps) {
  (void)f;
  if (caps == NULL) return -2;
  caps->capabilities = 5;
  return 0;
}

static int16_t New(VdkFilterObject* f) {
  if (f->args == NULL || f->folder == NULL) return -2;
  f->state = calloc(1, 16);
  return f->state != NULL ? 0 : -2;
}

static int16_t Init(VdkFilterObject* f, const VdkFilterOptions* o) {
  return f->state != NULL && o != NULL ? 0 : -2;
}

static void Free(VdkFilterObject* f) {
  // Clearing the pointer makes a repeated call harmless, since free accepts NULL.
  free(f->state);
  f->state = NULL;
}

static int16_t Service(VdkFilterObject* f) {
  for (;;) {
    VdkToken* t = NULL;
    int16_t rc = f->ops->read(f, &t);
    // A result of -1 does not stop the loop here; only lower values do.
    if (rc < -1) return rc;
    // Anything but a file is forwarded as is, and a NULL or end token is written before the loop
    // finishes.
    if (t == NULL || t->type != VdkToken_File) {
      f->ops->write(f, t);
      if (t == NULL || t->type == VdkToken_End) return 0;
      continue;
    }
    if (strstr(t->path, "fail") != NULL) return -2;
    FILE* in = fopen(t->path, "rb");
    if (in == NULL) return -2;
    // The 16 spare bytes cover the 9-character prefix and the terminator.
    char* text = malloc(t->fileSize + 16);
    strcpy(text, "filtered:");
    size_t n = fread(text + 9, 1, t->fileSize, in);
    fclose(in);
    // Starts past the prefix, so "abc" fills indexes 9 to 11 and the terminator lands at 12. The
    // cast matters because toupper is undefined for negative char values other than EOF.
    for (size_t i = 9; i < 9 + n; ++i) text[i] = (char)toupper((unsigned char)text[i]);
    text[9 + n] = '\0';
    VdkToken* out = calloc(1, sizeof(VdkToken));
    out->stream = f->stream;
    out->type = VdkToken_Text;
    out->text = text;
    out->length = strlen(text);
    f->ops->write(f, out);
    f->ops->release(f, t);
  }
}

static int16_t TokenFree(VdkFilterObject* f, VdkToken* t) {
  (void)f;
  if (t == NULL) return -2;
  // Matches the malloc in Service, so a text token's buffer must come from the heap.
  if (t->type == VdkToken_Text) free(t->text);
  free(t);
  return 0;
}

// After the leading string, entries run in name and value pairs, closed by a NULL pair.
static const void* const kTable[] = {"TstrIOFilter",
                                     "TstrCapabilities",
                                     (const void*)Caps,
                                     "TstrNew",
                                     (const void*)New,
                                     "TstrInit",
                                     (const void*)Init,
                                     "TstrFree",
                                     (const void*)Free,
                                     "TstrService",
                                     (const void*)Service,
                                     "TstrTokenFree",
                                     (const void*)TokenFree,
                                     "Multithreading",
                                     (const void*)2,
                                     NULL,
                                     NULL};

EXPORT int16_t testfilter(const void* const** table) {
  *table = kTable;
  return 0;
}
