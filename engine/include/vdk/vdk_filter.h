// SPDX-License-Identifier: GPL-3.0-or-later
/* vdk_filter.h -- the token-stream filter plug-in interface.
 *
 * A collection's style names filter plug-ins per file type. For each document of that type the
 * engine builds a token stream holding one file token (VdkToken_File) and the end token, and runs
 * the filters in style order: each reads the tokens upstream of it and writes tokens downstream.
 * When text tokens (VdkToken_Text) come out of the chain they are the document's text; a file
 * token that comes out unchanged is read by the engine's own document readers.
 *
 * A plug-in is a shared library loaded with dlopen. Its entry (the name given in the style)
 * stores a descriptor table and returns 0. The table is a sequence of pointer-sized words: the
 * interface name "TstrIOFilter", then pairs (entry name, value), then two zero words. Entries:
 * "TstrCapabilities", "TstrNew", "TstrInit", "TstrFree", "TstrService", "TstrTokenFree" (the
 * functions below) and "Multithreading" (a number).
 *
 * Ownership: tokens a filter writes downstream are the filter's; the engine gives them back
 * through TstrTokenFree. Tokens a filter reads are released through ops->release. The filter
 * object and its texts are the engine's; state is the plug-in's. Threads: one filter object is
 * used by one thread at a time; the engine makes one object per document.
 */
#ifndef VDK_VDK_FILTER_H_
#define VDK_VDK_FILTER_H_

#include "vdk/vdk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VdkToken_End = -1,   /* end of stream */
  VdkToken_Text = 257, /* text: text, length */
  VdkToken_File = 296  /* a document file: path, fileSize, fileOffset */
};

/* The first four members are pointer-sized words: stream identifier, reserved, text, length. */
typedef struct VdkToken {
  void* stream;
  void* reserved;
  char* text;
  size_t length;
  int16_t type;
  const char* path;
  uint32_t fileSize;
  uint32_t fileOffset;
} VdkToken;

typedef struct VdkFilterObject VdkFilterObject;

typedef struct VdkStreamOps {
  /* Stores the next upstream token (type VdkToken_End at the end); returns 0 or a status < -1. */
  int16_t (*read)(VdkFilterObject* filter, VdkToken** token);
  /* Gives an upstream token back. */
  int16_t (*release)(VdkFilterObject* filter, VdkToken* token);
  /* Passes a token downstream; it stays the filter's until TstrTokenFree. */
  int16_t (*write)(VdkFilterObject* filter, VdkToken* token);
} VdkStreamOps;

struct VdkFilterObject {
  uint16_t size;
  uint16_t version;
  void* state;             /* the plug-in's instance state */
  void* stream;            /* stream identifier, copied into tokens the filter makes */
  const VdkStreamOps* ops; /* the engine's stream operations */
  const char* args;        /* the filter's line from the style */
  const char* folder;      /* folder of the plug-in library, with a trailing "/" */
  void* engine;            /* the engine's own */
};

typedef struct VdkFilterCaps {
  uint16_t size;
  uint16_t version;
  uint32_t capabilities;
} VdkFilterCaps;

typedef struct VdkFilterOptions {
  uint16_t size;
  uint16_t version;
  uint32_t mode; /* 0 while indexing, 1 when showing a document */
} VdkFilterOptions;

typedef int16_t (*VdkTstrCapabilitiesFn)(VdkFilterObject* filter, VdkFilterCaps* caps);
typedef int16_t (*VdkTstrNewFn)(VdkFilterObject* filter);
typedef int16_t (*VdkTstrInitFn)(VdkFilterObject* filter, const VdkFilterOptions* options);
typedef void (*VdkTstrFreeFn)(VdkFilterObject* filter);
typedef int16_t (*VdkTstrServiceFn)(VdkFilterObject* filter);
typedef int16_t (*VdkTstrTokenFreeFn)(VdkFilterObject* filter, VdkToken* token);

/* The plug-in's entry: stores the descriptor table, returns 0. */
typedef int16_t (*VdkFilterEntryFn)(const void* const** table);

#ifdef __cplusplus
}
#endif

#endif /* VDK_VDK_FILTER_H_ */
