// SPDX-License-Identifier: GPL-3.0-or-later
/* mailbridge.h -- the exports of the mail module mailbridge.so.
 *
 * The server loads the module from its program folder and calls these functions by name
 * (#external and the module commands of zrsrv.cfg); each has the type ZrModuleFunction of
 * zrcollections/module_api.h, and args[0] is argument 1. The module makes the user's local mail
 * searchable: Maildir trees (Maildir++ ".Sub.Folder" names and nested folders) and mbox files
 * (Thunderbird ".sbd" subfolders), read with GMime. It hands the engine document keys only; the
 * engine reads each document through the gateway driver "emailvgw" that Init registers.
 *
 * Keys (all upper-case hex text of an entry identifier, see store.h):
 *   store, folder and message keys; an attachment key is "ATTACHMENT__%.8d__%.8d__%s" with the
 *   attachment number (from 1), the archive member number (0: the whole attachment, M > 0:
 *   member M - 1 of a zip) and the message key.
 * A FolderSpec is two characters ("x1": with subfolders, anything else: the folder alone) followed
 * by a store or folder key; one extra character at the end of the key (a "!") is ignored.
 *
 * Mail profile (section Mail of zrsrv.cfg: the shipped file in the module's folder overlaid key by
 * key by $XDG_CONFIG_HOME/zoranel/zrsrv.cfg): Client (default "Maildir"), StoreCount, and for
 * j = 1..StoreCount Name<j>, Path<j> ("~/" allowed) and Kind<j> ("maildir" or "mbox"; guessed when
 * missing). Without stores the module takes ~/Maildir and the mail folders of Thunderbird profiles
 * (~/.thunderbird/<profile>/Mail/<account> and ImapMail/<account>).
 *
 * | Export             | Arguments                                      | Result                  |
 * |--------------------|------------------------------------------------|-------------------------|
 * | Init               | session                                        | 1 with a store, else 0  |
 *   (also 0, with a message on stderr, when the engine refuses the driver's registration)
 * | SetGWDocExtensions | extensions separated by blanks                 | 0, -1 when shorter than 3
 * | | CanIndexThisDoc    | file name                                      | 1 or 0 | |
 * GetGWMailClient    | buffer, size                                   | 0, -1 when it does not fit
 * | | GetFolderContents  | "#root#" or a store or folder key, buffer, size | 0: "!key!label"
 * entries | | GetDocCount        | FolderSpec                                     | documents (with
 * wanted attachments) | | IndexFolders       | FolderSpec, session, collection                | 0,
 * -1 (nothing changed) | | IndexAbort         |                                                | 0
 * | | IsIndexing, InProgress |                                            | 1 while IndexFolders
 * runs | | MonitorStart       | FolderSpec, session, collection, collection name | 0 | |
 * MailQueryTable     | document key, buffer, size                     | 0: "folder-path subject" |
 * | Shutdown           |                                                | 0: stops the monitoring
 * thread, frees the state | | GetIndexSubmitCount, MailbridgeStdOut, MonitorStop,
 * SetIndexSubmitCount | | 0 |
 *
 * GetFolderContents("#root#") labels each store with its own kind: "Maildir:name" or
 * "mbox:name". GetFolderLocation(FolderSpec, buffer, size) writes where the folder lies on
 * disk, after its store's kind ("Maildir /home/u/Maildir/.Work"): 0, or -1 for a folder that
 * is not there or a text that does not fit.
 *
 * IsMonitored(collection name) is 1 while the module watches all the folders of the collection
 * (MonitorStart was called and the system refused no watch), else 0.
 *
 * IndexFolders compares the folder's listed keys with the collection's keys of the same folders
 * only (so one folder's update never deletes another folder's documents), deletes the documents
 * that are gone, then adds the new ones in submits of 256 with IndexAbort checked between them.
 * Overlapping calls run one after the other.
 *
 * Monitoring: MonitorStart watches the folder and everything below it with inotify on one thread
 * of the module. After changes settle (300 ms without another), the module does not index: it
 * asks the host to schedule an update of the named collection by calling
 *     extern "C" int32_t ZrHostScheduleUpdate(const char* collection_name);
 * looked up among the process's global symbols. Without it the change is only counted
 * (MailbridgeScheduledUpdates). When watches cannot be added a message goes to stderr and the
 * folder is not monitored (or only partly).
 *
 * Threads: every export may be called from any thread; Shutdown must not overlap other calls.
 */
#ifndef MAILBRIDGE_MAILBRIDGE_H_
#define MAILBRIDGE_MAILBRIDGE_H_

#include <stdint.h>

#include "zrcollections/module_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAILBRIDGE_EXPORT __attribute__((visibility("default")))

MAILBRIDGE_EXPORT int32_t Init(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t SetGWDocExtensions(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t CanIndexThisDoc(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t GetGWMailClient(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t GetFolderContents(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t GetFolderLocation(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t GetDocCount(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t IndexFolders(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t IndexAbort(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t IsIndexing(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t InProgress(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t MonitorStart(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t MailQueryTable(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t GetIndexSubmitCount(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t IsMonitored(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t MailbridgeStdOut(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t MonitorStop(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t SetIndexSubmitCount(struct GlobalData* context, void** args);
MAILBRIDGE_EXPORT int32_t Shutdown(struct GlobalData* context, void** args);

/* The number of updates the monitoring thread asked for since Init (whether or not the host
 * function was there to take them). */
MAILBRIDGE_EXPORT int32_t MailbridgeScheduledUpdates(void);

/* The functions that only read, which a page may call whatever its request (ZR_MODULE_READ_ONLY
 * of module_api.h); ended by NULL. */
MAILBRIDGE_EXPORT const char* const* ZrModuleReadOnly(void);

#ifdef __cplusplus
}
#endif

#endif /* MAILBRIDGE_MAILBRIDGE_H_ */
