// SPDX-License-Identifier: GPL-3.0-or-later
// Rendering a document key into a DocRecord: the fields and text of a message, a contact or an
// attachment, for the driver's table reads and streams and for MailQueryTable.
//
// Keys: an item key (store.h), or an attachment key "ATTACHMENT__%.8d__%.8d__%s" read by
// position: the attachment number from characters 12-19, the member number from 22-29 (leading
// digits), the item key from character 32 on.
#ifndef MAILBRIDGE_RENDER_H_
#define MAILBRIDGE_RENDER_H_

#include <string>

#include "store.h"

namespace zr::mailbridge {

// Every field holds at least " " after RenderDocument.
struct DocRecord {
  std::string key;
  std::string subject;      // message subject, contact name, or attachment file name
  std::string folder_key;   // key of the folder that holds the item
  std::string folder_path;  // FolderPathText: what a user reads, never looked up
  std::string date;         // "05-Mar-2002 14:07:09" (UTC)
  std::string sender;
  std::string text;         // mode 1 only
  std::string message_key;  // the item key (of the holding message for an attachment)
};

enum { kRenderText = 1, kRenderFields = 2 };  // bit 0 set: text; otherwise the header fields

// The text of the attachment member key when the archive or member cannot be read.
inline constexpr const char* kArchiveUnreadable = "archive file is password protected";

// Renders key. store null means the profile has no store: the record holds only " " fields and
// the result is 0. Otherwise the result is -1 when the key names no item of ours that is there
// (for an attachment key: when its message is not there or is not a message), else 0.
int RenderDocument(MailStore* store, const std::string& key, int mode, DocRecord* record);

// The folder path text of a folder of store, as mail hits and pages show it: the store's name,
// then the label of each folder from the top down, each after " › " ("Personal › Work ›
// Projects"; the store's own folder: its name alone); at most 4095 bytes, cut at a
// character. Keys never hold it (the folder's key is folder_key), so it may change.
std::string FolderPathText(const Store& store, const std::string& folder);

// Parses an attachment key; false when key does not begin with "ATTACHMENT__".
bool ParseAttachmentKey(const std::string& key, int* attachment, int* member,
                        std::string* message_key);
std::string AttachmentKey(int attachment, int member, const std::string& message_key);

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_RENDER_H_
