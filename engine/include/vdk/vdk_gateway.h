// SPDX-License-Identifier: GPL-3.0-or-later
/* vdk_gateway.h -- gateway drivers: documents the engine reads through a table of entries.
 *
 * A module (for instance the mail module) registers a driver on a session under a gateway name.
 * A collection whose style names that gateway gets its documents through it: for each key of an
 * insert by keys (VdkSubmit_InsertKeys) the engine reads the fields with the table entries and
 * the text with the stream entries. The registration is seen by every session of the same main
 * session and is never withdrawn.
 *
 * Ownership: every block an entry hands out (table handle, table information, row, record,
 * stream, read result) stays the driver's until the engine calls the matching release entry.
 * Threads: entries run on the thread that submits, unless the registration's flags hold
 * VdkGw_ThreadSafe: then the engine reads several documents at once on its worker threads (the
 * entries must allow calls from several threads at the same time); the calls for one document
 * (its table, row and stream) still come from one thread, in order.
 */
#ifndef VDK_VDK_GATEWAY_H_
#define VDK_VDK_GATEWAY_H_

#include "vdk/vdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field descriptor of the table information: kind 1 = a text field, kind 2 = the document text
 * (read through the stream entries). */
typedef struct VdkGwFieldDesc {
  const char* name;
  uint16_t zero;
  uint16_t one;
  uint32_t kind;
} VdkGwFieldDesc;

typedef struct VdkGwTableInfo {
  uint16_t size;
  uint16_t version;
  uint16_t numFields;
  VdkGwFieldDesc** fields;
} VdkGwTableInfo;

typedef struct VdkGwReadRequest {
  uint16_t size;
  uint16_t version;
  uint32_t numKeys;
  const char** keys;
  uint16_t numFieldNames;
  const char** fieldNames;
} VdkGwReadRequest;

/* values: one per requested field name, in order, then an empty entry. */
typedef struct VdkGwRow {
  uint16_t size;
  uint16_t version;
  uint16_t numKeys;
  uint16_t numFields;
  const char** values;
} VdkGwRow;

typedef struct VdkGwStreamRequest {
  uint16_t size;
  uint16_t version;
  const char* fieldName; /* "DOC" */
  const char* key;
} VdkGwStreamRequest;

enum { VdkGwChunk_Text = 258, VdkGwChunk_End = 0xFFFF };

typedef struct VdkGwChunk {
  uint16_t kind;
  uint32_t length;
  const char* text;
} VdkGwChunk;

typedef struct VdkGwReadResult {
  uint16_t size;
  uint16_t version;
  uint32_t numChunks; /* the end chunk included */
  VdkGwChunk* chunks;
} VdkGwReadResult;

typedef int16_t (*VdkGwHandleFn)(void* context, void** handle);
typedef int16_t (*VdkGwNoOpFn)(void* context);
typedef int16_t (*VdkGwTableHandleFn)(void* context, void* handle, void** table);
typedef int16_t (*VdkGwTableReleaseFn)(void* context, void* table);
typedef int16_t (*VdkGwTableGetInfoFn)(void* context, void* handle, void* table,
                                       VdkGwTableInfo** info);
typedef int16_t (*VdkGwTableInfoReleaseFn)(void* context, void* table, VdkGwTableInfo* info);
typedef int16_t (*VdkGwTableReadFn)(void* context, void** record, const VdkGwReadRequest* request,
                                    VdkGwRow** row);
typedef int16_t (*VdkGwRowReleaseFn)(void* context, void** record, VdkGwRow* row);
typedef int16_t (*VdkGwStreamNewFn)(void* context, void* table, void** stream,
                                    const VdkGwStreamRequest* request);
typedef int16_t (*VdkGwStreamReleaseFn)(void* context, void* stream);
typedef int16_t (*VdkGwStreamReadFn)(void* context, void* stream, VdkGwReadResult** result);

/* Registration flags. */
enum { VdkGw_ThreadSafe = 1 };

/* The registration record: the context is passed back as the first argument of every entry;
 * the fourteen entries come in this order. */
typedef struct VdkGatewayRegistration {
  uint16_t size;
  uint16_t version;
  void* context;
  const char* name;
  VdkGwHandleFn handle;                     /* 1 */
  VdkGwNoOpFn entry2;                       /* 2 */
  VdkGwTableHandleFn tableHandle;           /* 3 */
  VdkGwTableReleaseFn tableRelease;         /* 4 */
  VdkGwTableGetInfoFn tableGetInfo;         /* 5 */
  VdkGwTableInfoReleaseFn tableInfoRelease; /* 6 */
  VdkGwTableReadFn tableRead;               /* 7 */
  VdkGwRowReleaseFn rowRelease;             /* 8 */
  VdkGwNoOpFn entry9;                       /* 9 */
  VdkGwNoOpFn entry10;                      /* 10 */
  VdkGwNoOpFn entry11;                      /* 11 */
  VdkGwStreamNewFn streamNew;               /* 12 */
  VdkGwStreamReleaseFn streamRelease;       /* 13 */
  VdkGwStreamReadFn streamRead;             /* 14 */
  uint32_t flags; /* VdkGw_ flags; 0: every entry on the submitting thread */
} VdkGatewayRegistration;

/* Registers a driver under registration->name for the main session of session (the record is
 * copied; the texts and context must outlive the session). A second registration of one name
 * replaces the first. Errors: VdkError_InvalidArgs, VdkError_BadRecord. */
VDK_NODISCARD VDK_API VdkError VdkGatewayRegister(VdkSession session,
                                                  const VdkGatewayRegistration* registration);

#ifdef __cplusplus
}
#endif

#endif /* VDK_VDK_GATEWAY_H_ */
