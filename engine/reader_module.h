// SPDX-License-Identifier: GPL-3.0-or-later
// The document readers as a module loaded on demand: libzrreaders.so, beside libzrengine.so.
//
// The readers link poppler, GMime (and GLib), libxml2, libzip, libgsf and uchardet. A process
// that only searches needs none of them, yet mapping and relocating them took most of the start
// of a short `zrcoll search`. So libzrengine does not link them: the first submit that reads a
// document loads the module with dlopen (reader_loader.cc, the one place that does) and calls it
// through the C record below; the module is never unloaded.
//
// The boundary is C: strings are pointer and length, the results are allocated by the module with
// malloc and released by its free_result, and no exception crosses it (the module turns any
// exception, such as a failed allocation, into kIoError). The record starts with its size and
// version; the engine refuses a module of another version.
#ifndef ZR_ENGINE_READER_MODULE_H_
#define ZR_ENGINE_READER_MODULE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZR_READER_MODULE_VERSION 1
#define ZR_READER_MODULE_FILE "libzrreaders.so"
#define ZR_READER_MODULE_ENTRY "ZrReaderModule"

// ReadLimits (readers.h) with the deadline in nanoseconds of std::chrono::steady_clock.
typedef struct ZrReadLimitsRec {
  int64_t deadline_ns;
  size_t max_text;
  size_t max_file;
  size_t max_elements;
} ZrReadLimitsRec;

// Extracted (readers.h) and the reason of a failure; every pointer may be null when empty.
typedef struct ZrReadResultRec {
  char* text;
  size_t text_length;
  char* title;
  char* author;
  char* date;
  char* format;
  size_t* page_starts;
  size_t num_pages;
  char* why;
} ZrReadResultRec;

typedef struct ZrReaderModuleRec {
  uint32_t size;
  uint32_t version;
  // ReadDocument of readers.h; returns a ReadStatus. *out is filled in every case and must be
  // released with free_result.
  int (*read_document)(const char* path, const char* ext, size_t ext_length,
                       const ZrReadLimitsRec* limits, ZrReadResultRec* out);
  // ToUtf8 of readers.h: the text of the result; returns 0, or -1 when out of memory.
  int (*to_utf8)(const char* data, size_t length, const char* charset, ZrReadResultRec* out);
  void (*free_result)(ZrReadResultRec* result);
} ZrReaderModuleRec;

// The one symbol the module exports (ZR_READER_MODULE_ENTRY).
typedef const ZrReaderModuleRec* (*ZrReaderModuleFn)(void);

#ifdef __cplusplus
}
#endif

#endif  // ZR_ENGINE_READER_MODULE_H_
