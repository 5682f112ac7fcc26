// SPDX-License-Identifier: GPL-3.0-or-later
/* vdk.h -- the full-text engine's C API (libzrengine).
 *
 * The engine keeps full-text collections (folders on disk, over Xapian) and indexes documents
 * into them. Callers work through opaque handles: a session (VdkSessionNew, or VdkSessionSpawn
 * from a main session), collections opened in a session, and the records below. Every record
 * starts with its 16-bit size and the 16-bit interface version VDK_VERSION (624); bytes a caller
 * does not set must be zero. Every operation returns a 16-bit status, VdkSuccess (0) on success.
 *
 * Ownership: texts passed in stay the caller's; blocks the engine hands out (collection
 * information) are the engine's until the matching free operation. A handle belongs to its
 * creator until its release.
 *
 * Threads: different sessions and collection handles may be used on different threads at once.
 * One handle is used by one thread at a time. Handles of one collection folder share one
 * database, and writes to it are serialised by the engine. Message and event call-backs and
 * gateway entries run on the thread that called the operation; filter plug-ins and document
 * readers run on the engine's worker threads during a submit.
 */
#ifndef VDK_VDK_H_
#define VDK_VDK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VDK_BUILDING_ENGINE)
#define VDK_API __attribute__((visibility("default")))
#else
#define VDK_API
#endif

/* Marks a call whose status must be looked at. In C++ it is [[nodiscard]], which a caller that
 * means to ignore the status silences with a cast to (void); GCC's warn_unused_result cannot be
 * silenced that way, so C callers get no mark. */
#if defined(__cplusplus)
#define VDK_NODISCARD [[nodiscard]]
#else
#define VDK_NODISCARD
#endif

#define VDK_VERSION 624

typedef int16_t VdkError;

/* Status codes. */
enum {
  VdkSuccess = 0,
  VdkFail = -1,               /* unspecified failure */
  VdkError_InvalidArgs = -14, /* missing handle, record or required field */
  VdkError_TooManyKeys = -19, /* gateway: more than one key in a table read */
  VdkError_OutOfMemory = -22,
  VdkError_BadRecord = -30,     /* record size or version not accepted */
  VdkError_NoCommonDir = -40,   /* the shared resource folder does not exist */
  VdkError_UnknownLocale = -41, /* no locale of that name in the shared resource folder */
  VdkError_LogFile = -42,       /* the log file cannot be opened for appending */
  VdkError_NotCollection = -50, /* the folder is not a collection (or cannot be reached) */
  VdkError_CollExists = -51,    /* create: the folder already holds a collection */
  VdkError_BadStyle = -52,      /* create: the style folder is missing or malformed */
  VdkError_ReadOnly = -53,      /* a write through a read-only handle */
  VdkError_Locked = -54,        /* another process holds the collection's write lock */
  VdkError_Io = -55,            /* a file or folder could not be read or written */
  VdkError_Engine = -56,        /* the index database reported an error */
  VdkError_Damaged = -57,       /* VdkCollectionCheck: the index is damaged */
  VdkError_Busy = -58,          /* out of open files or reader slots for now: try again later */
  VdkError_BadOperation = -60,  /* unknown bulk-submit operation */
  VdkError_Stopped = -61,       /* the event call-back asked to stop (-2) */
  VdkError_NoGateway = -62,     /* the collection's gateway is not registered in the session */
  VdkError_Gateway = -63        /* a gateway entry failed */
};

/* Message levels (also the bits of the message masks). */
enum {
  VdkLevel_Fatal = 0x01,
  VdkLevel_Error = 0x02,
  VdkLevel_Warning = 0x04,
  VdkLevel_Status = 0x08,
  VdkLevel_Info = 0x10,
  VdkLevel_Verbose = 0x20,
  VdkLevel_Debug = 0x40
};

typedef struct VdkSessionRec* VdkSession;
typedef struct VdkCollectionRec* VdkCollection;

/* ---- Sessions ---------------------------------------------------------------------------- */

/* Handed to the message call-back; valid only during the call. */
typedef struct VdkMessageRec {
  uint16_t size;
  uint16_t version;
  VdkSession session;
  const char* text;
  uint16_t level; /* one VdkLevel_ bit */
} VdkMessageRec;

/* The result is ignored. */
typedef int16_t (*VdkMessageCallback)(void* user, const VdkMessageRec* message);

typedef struct VdkSessionNewArgRec {
  uint16_t size;
  uint16_t version;
  const char* common;      /* shared resource folder: locales, styles; must exist */
  const char* dateInput;   /* order of day, month, year in dates read: "MDY", "DMY", "YMD" */
  const char* datePicture; /* picture for dates the engine prints, e.g. "${dd}.${mm}.${yyyy}" */
  VdkMessageCallback messageCallback;
  void* messageUser;
  uint16_t messageMask; /* levels delivered to the call-back */
  uint16_t logMask;     /* levels written to logFile */
  const char* logFile;  /* optional; appended to, one line per message with a time stamp */
  const char* charmap;  /* character map name, e.g. "8859" (all texts are UTF-8 on this platform) */
  const char* locale;   /* a subfolder of common holding "locale.cfg"; NULL or "" means "english" */
  uint16_t further;     /* accepted and kept; callers pass 21 */
} VdkSessionNewArgRec;

typedef struct VdkSessionSpawnArgRec {
  uint16_t size;
  uint16_t version;
} VdkSessionSpawnArgRec;

/* Creates a main session. On failure *session is NULL, the status says why and, when a message
 * call-back is given, it receives a message naming the cause. */
VDK_NODISCARD VDK_API VdkError VdkSessionNew(VdkSession* session, const VdkSessionNewArgRec* args);

/* Creates a child of the main session of parent: it shares the parent's settings, call-back and
 * registered gateways. args may be NULL. */
VDK_NODISCARD VDK_API VdkError VdkSessionSpawn(VdkSession parent, VdkSession* child,
                                               const VdkSessionSpawnArgRec* args);

/* Releases a session. Collections still open in it stay usable until closed. */
VDK_NODISCARD VDK_API VdkError VdkSessionFree(VdkSession session);

/* Delivers queued notifications of the session's live searches. Returns VdkSuccess after
 * delivering, 1 when there was nothing to deliver (after waiting up to 100 ms), or an error. */
VDK_NODISCARD VDK_API VdkError VdkSessionWork(VdkSession session);

/* ---- Collections ------------------------------------------------------------------------- */

enum { VdkAccess_ReadOnly = 1, VdkAccess_ReadWrite = 0x043F };

/* Create flag bit: create the collection from the style folder. The value 11 callers pass
 * includes it; other bits are reserved. */
enum { VdkCreate_New = 0x01 };

/* Event bits. */
enum {
  VdkEvent_NoText = 0x0100,   /* documents indexed without text: numKeys keys (see below) */
  VdkEvent_Rejected = 0x0200, /* documents rejected: numKeys keys */
  VdkEvent_Progress = 0x0400, /* progress: kind 2 = a new phase, kind 1 = value in per mille */
  VdkEvent_Status = 0x0800
};

typedef struct VdkEventRec {
  uint16_t size;
  uint16_t version;
  VdkCollection collection;
  uint16_t eventBits;
  int32_t status; /* 0 while the work goes on */
  int32_t progressKind;
  int16_t progressValue;
  uint16_t numKeys;
  const char* const* keys;
} VdkEventRec;

/* Returns 0 to go on, -2 to stop the current work (see VdkCollectionSubmit). */
typedef int16_t (*VdkEventCallback)(void* user, const VdkEventRec* event);

typedef struct VdkCollectionOpenArgRec {
  uint16_t size;
  uint16_t version;
  const char* path;        /* collection folder, or "tcp://host:port" (read only) */
  const char* styleFolder; /* create only: e.g. "<common>/style/fs" */
  uint32_t createFlags;    /* create only: 11 */
  uint16_t accessMode;     /* VdkAccess_ReadOnly or VdkAccess_ReadWrite */
  VdkEventCallback eventCallback;
  void* eventUser;
  uint16_t eventMask; /* event bits delivered, e.g. 0x0E00 */
} VdkCollectionOpenArgRec;

/* Opens (or, with a style folder and VdkCreate_New, creates) a collection. A collection folder
 * holds the subfolders "assists", "parts", "pdd" and "style". Errors: VdkError_NotCollection,
 * VdkError_CollExists, VdkError_BadStyle, VdkError_Locked, VdkError_Io, VdkError_Engine. On
 * failure *collection is NULL and a create leaves no partial collection behind. */
VDK_NODISCARD VDK_API VdkError VdkCollectionOpen(VdkSession session, VdkCollection* collection,
                                                 const VdkCollectionOpenArgRec* args);

/* Checks the index of the collection folder |path| the way xapian-check does: the structure of
 * every table and the tables against each other. It reads the files on disk and never writes, so
 * it may run while the collection is open and searched. Returns VdkSuccess when the index is
 * sound and VdkError_Damaged when it is damaged, with the check's findings (the first of them,
 * cut at a line end) in |why| when |why| is not NULL (at most |why_size| bytes with the final
 * zero). Other errors: VdkError_InvalidArgs, VdkError_NotCollection (no collection at |path|, or
 * one served by a remote server), VdkError_OutOfMemory. A large index takes a while: it is read
 * whole. */
VDK_NODISCARD VDK_API VdkError VdkCollectionCheck(const char* path, char* why, size_t why_size);

/* Closes a handle; pending writes of this handle are already committed by then. */
VDK_NODISCARD VDK_API VdkError VdkCollectionClose(VdkCollection collection);

/* Field kinds. */
enum {
  VdkField_Text = 1,    /* words, searchable with <CONTAINS> */
  VdkField_Keyword = 2, /* one value, compared whole, letter case ignored */
  VdkField_Date = 3,
  VdkField_Number = 4,
  VdkField_Computed = 5 /* Score, Snippet: computed per hit */
};

typedef struct VdkFieldDescRec {
  uint16_t kind;
  uint16_t flags; /* reserved, 0 */
  const char* name;
} VdkFieldDescRec;

typedef struct VdkCollectionInfoArgRec {
  uint16_t size;
  uint16_t version;
  uint32_t reserved; /* callers pass 11 */
} VdkCollectionInfoArgRec;

typedef struct VdkCollectionInfoRec {
  uint16_t size;
  uint16_t version;
  uint32_t documentCount;
  const char* styleName;
  const char* gateway; /* "" for file collections */
  uint16_t numFields;
  const VdkFieldDescRec* fields;
} VdkCollectionInfoRec;

/* Describes the collection: its document count and every field a search can read. args may be
 * NULL. The block stays valid until VdkCollectionInfoFree. */
VDK_NODISCARD VDK_API VdkError VdkCollectionGetInfo(VdkCollection collection,
                                                    const VdkCollectionInfoArgRec* args,
                                                    VdkCollectionInfoRec** info);
VDK_NODISCARD VDK_API VdkError VdkCollectionInfoFree(VdkCollectionInfoRec* info);

/* ---- Bulk submit ------------------------------------------------------------------------- */

enum {
  VdkSubmit_InsertKeys = 2, /* list: document keys, read through the gateway (or as files) */
  VdkSubmit_DeleteKeys = 3, /* list: document keys */
  VdkSubmit_InsertFile = 5, /* list: batch file paths, "Field: value" lines, "<<EOD>>" */
  VdkSubmit_DeleteFile = 6  /* list: batch file paths, blocks holding "VdkVgwKey: key" */
};

typedef struct VdkSubmitArgRec {
  uint16_t size;
  uint16_t version;
  uint32_t operation; /* VdkSubmit_ */
  uint32_t count;     /* number of entries in list */
  const char* const* list;
  uint32_t reserved1; /* callers pass 10 */
  uint32_t reserved2; /* callers pass 11 (batch files) or 0 */
} VdkSubmitArgRec;

/* Indexes or deletes documents. An insert replaces the document with the same key. Batch files
 * are consumed (removed) once read. Documents that cannot be read are rejected: one event
 * VdkEvent_Rejected with their keys and one session message each; the submit still succeeds.
 * A document whose reader gives no text (or only white space) is indexed by its fields and name,
 * and reported: one event VdkEvent_NoText with the keys of such documents and one session message
 * each (level warning, "Document indexed without text: <key>: no text extracted (reader:
 * <reader>)", with "empty file: " before "no text" for a file of 0 bytes).
 * Progress events: kind 2 at the start of each phase (reading and indexing, then committing),
 * kind 1 with per-mille values. Inserts are committed every 10 seconds (sooner when their text
 * is large; the environment variable ZR_COMMIT_SECONDS sets the interval, 0 commits after every
 * document) and at the end. When an event call-back answers -2, the submit stops with the status
 * VdkError_Stopped: what was committed stays, the documents since the last commit are not
 * written, and no document is ever written in part. */
VDK_NODISCARD VDK_API VdkError VdkCollectionSubmit(VdkCollection collection,
                                                   const VdkSubmitArgRec* args);

/* ---- What the collection knows of one document ------------------------------------------ */

typedef struct VdkDocReportRec {
  uint16_t size;
  uint16_t version;
  uint16_t indexed;       /* 1 when the collection holds a document with the key */
  uint32_t textBytes;     /* bytes of extracted text (UTF-8) */
  uint32_t words;         /* words in that text */
  const char* format;     /* the reader that took it: "text", "pdf", "ppt", ...; "" */
  const char* title;      /* "" when none */
  const char* firstWords; /* up to the first 30 words of the text, blank-separated */
  const char* indexedAt;  /* "YYYY-MM-DDThh:mm:ss" UTC of the submit that wrote it; "" unknown */
  const char* noText;     /* why an indexed document holds no text, or "" */
  const char* rejected;   /* why the last submit of the key rejected it, or "" */
  const char* rejectedAt; /* when, as indexedAt; "" */
} VdkDocReportRec;

/* Describes the document of one key (for a file collection, the file's path): whether it is
 * indexed, by which reader, how much text and how many words, its first words, when it was
 * indexed, why it holds no text, and why the last submit of the key rejected it. A key the
 * collection never saw gives a report with indexed 0 and empty texts. The block stays valid
 * until VdkDocReportFree. Errors: VdkError_InvalidArgs, VdkError_Engine, VdkError_OutOfMemory. */
VDK_NODISCARD VDK_API VdkError VdkCollectionDocReport(VdkCollection collection, const char* key,
                                                      VdkDocReportRec** report);
VDK_NODISCARD VDK_API VdkError VdkDocReportFree(VdkDocReportRec* report);

/* ---- Every key of a collection, with stored field values --------------------------------- */

typedef struct VdkKeyListArgRec {
  uint16_t size;
  uint16_t version;
  uint16_t numFields;        /* fields whose stored values come with each key; may be 0 */
  const char* const* fields; /* their names: built-in or style fields, not computed ones */
} VdkKeyListArgRec;

typedef struct VdkKeyListRec {
  uint16_t size;
  uint16_t version;
  uint32_t count;     /* documents */
  uint16_t numFields; /* as asked */
  /* count rows of 1 + numFields texts: the key, then the value of each field asked for, ""
   * when the document has none. Dates are "YYYY-MM-DDThh:mm:ss", numbers decimal ("%.17g"). */
  const char* const* entries;
  uint32_t numRejected; /* keys whose last submit rejected them (see VdkCollectionDocReport) */
  /* numRejected pairs of texts: the key, then when it was rejected ("YYYY-MM-DDThh:mm:ss" UTC).
   * A rejected key longer than 200 bytes is left out (the index keeps only its hash). */
  const char* const* rejected;
} VdkKeyListRec;

/* Lists every document of the collection (in no particular order) with the stored values of
 * the fields asked for, and the keys the collection rejected. It reads the value slots and the
 * rejection records only, never a document's text, so a list of 100,000 documents takes a
 * fraction of a second; callers compare it with the source of the documents to find what
 * changed. The block stays valid until VdkKeyListFree. Errors:
 * VdkError_InvalidArgs (also for an unknown or computed field name), VdkError_BadRecord,
 * VdkError_Engine, VdkError_OutOfMemory. */
VDK_NODISCARD VDK_API VdkError VdkCollectionKeyList(VdkCollection collection,
                                                    const VdkKeyListArgRec* args,
                                                    VdkKeyListRec** list);
VDK_NODISCARD VDK_API VdkError VdkKeyListFree(VdkKeyListRec* list);

#ifdef __cplusplus
}
#endif

#endif /* VDK_VDK_H_ */
