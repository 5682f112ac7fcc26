// SPDX-License-Identifier: GPL-3.0-or-later
// Document rendering for the gateway driver and MailQueryTable.
#include "render.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "vcard.h"
#include "zrplatform/profile.h"

namespace zr::mailbridge {

namespace {

// Between the store's name and each folder label of a folder path text: " › ".
constexpr const char* kFolderSeparator = " \u203a ";

// The decimal value of the leading digits of s.
int LeadingNumber(std::string_view s) {
  int value = 0;
  for (char c : s) {
    // The bound is tested before the multiplication: from 100000000 the next value is at most
    // 1000000009, which fits an int. "12__" gives 12.
    if (c < '0' || c > '9' || value > 100000000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The first max bytes of a file; false when it cannot be opened.
bool ReadHead(const std::string& path, size_t max, std::string* data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char buf[65536];
  ssize_t n;
  // A read error ends the loop like the end of the file, and what was read so far is kept. The
  // last chunk is trimmed, so data never exceeds max.
  while (data->size() < max && (n = ::read(fd, buf, sizeof buf)) > 0) {
    data->append(buf, std::min(static_cast<size_t>(n), max - data->size()));
  }
  ::close(fd);
  return true;
}

// An item key taken apart and found on disk. store points to an element of the profile's store
// list and is not owned.
struct Opened {
  const Store* store = nullptr;
  EntryId id;
  ItemSource source;
};

// Finds the item named by key; false when it is not there.
bool OpenItem(MailStore* store, const std::string& key, Opened* out) {
  // A store or folder key decodes too but names no document, so it is refused here.
  if (!KeyToEntry(key, &out->id) || out->id.kind != EntryKind::kItem) return false;
  out->store = store->profile().Find(out->id.store);
  return out->store != nullptr &&
         store->Locate(*out->store, out->id.folder, out->id.item, &out->source);
}

// Contacts must be sorted out by the caller, since whatever is not an mbox message is parsed as a
// message file. The callers hold the result in a GRef and test it for null.
GMimeMessage* ParseSource(const ItemSource& source) {
  if (source.kind == ItemSource::kMboxMessage) {
    return ParseMboxRange(source.path, source.start, source.end, nullptr);
  }
  return ParseMessageFile(source.path);
}

void SetFolder(const Opened& item, DocRecord* record) {
  EntryId folder;
  folder.kind = EntryKind::kFolder;
  folder.store = item.id.store;
  folder.folder = item.id.folder;
  record->folder_key = KeyOf(folder);
  record->folder_path = FolderPathText(*item.store, item.id.folder);
}

// A negative time means unknown. When the fallback is negative too, date stays empty and
// RenderDocument turns it into " ".
void SetHeaders(const Summary& summary, int64_t fallback_time, DocRecord* record) {
  record->subject = summary.subject;
  record->sender = summary.sender;
  int64_t when = summary.date >= 0 ? summary.date : fallback_time;
  if (when >= 0) record->date = DateText(when);
}

int RenderItem(MailStore* store, const std::string& key, int mode, DocRecord* record) {
  Opened item;
  if (!OpenItem(store, key, &item)) return -1;
  record->key = record->message_key = key;
  SetFolder(item, record);
  if (item.source.kind == ItemSource::kContact) {
    std::string data;
    if (!ReadHead(item.source.path, 1u << 20, &data)) return 0;
    Contact contact;
    ParseVcard(data, &contact);
    if (mode & kRenderText) {
      record->text = ContactCard(contact);
    } else {
      record->subject =
          contact.full_name.empty()
              ? (contact.given + (contact.surname.empty() ? "" : " ") + contact.surname)
              : contact.full_name;
      if (item.source.fallback_time >= 0) record->date = DateText(item.source.fallback_time);
    }
    return 0;
  }
  GRef<GMimeMessage> message(ParseSource(item.source));
  if (!message) {
    if (!(mode & kRenderText) && item.source.fallback_time >= 0) {
      record->date = DateText(item.source.fallback_time);
    }
    return 0;
  }
  if (mode & kRenderText) {
    record->text = MessageText(message.get());
  } else {
    SetHeaders(Summarize(message.get()), item.source.fallback_time, record);
  }
  return 0;
}

// The text of attachment member 0: its converted text, or its file name for formats this module
// does not read.
std::string AttachmentText(const std::string& name, GMimePart* part) {
  bool cut = false;
  std::string data = PartData(part, kMaxAttachment, &cut);
  std::string text;
  if (IsArchiveName(name)) {
    // An archive cut at kMaxAttachment is not unpacked, so its file name is returned instead.
    if (!cut) text = ArchiveText(data);
  } else {
    GMimeObject* object = GMIME_OBJECT(part);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* charset =
        type != nullptr ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    text = FileText(name, data, charset);
    if (text.empty() && type != nullptr) {
      if (g_mime_content_type_is_type(type, "text", "html")) {
        text = HtmlToText(ToUtf8(data.substr(0, kMaxText), charset));
      } else if (g_mime_content_type_is_type(type, "text", "*")) {
        text = ToUtf8(data.substr(0, kMaxText), charset);
      }
    }
  }
  return text.empty() ? name : text;
}

int RenderAttachment(MailStore* store, const std::string& key, int mode, DocRecord* record) {
  int number = 0, member = 0;
  std::string message_key;
  ParseAttachmentKey(key, &number, &member, &message_key);
  Opened item;
  if (!OpenItem(store, message_key, &item) || item.source.kind == ItemSource::kContact) return -1;
  record->key = key;
  SetFolder(item, record);
  GRef<GMimeMessage> message(ParseSource(item.source));
  if (!message) return 0;
  GMimePart* part = FindAttachment(message.get(), number);
  if (part == nullptr) return 0;
  const char* filename = g_mime_part_get_filename(part);
  std::string name = filename != nullptr && *filename != '\0' ? filename : "ATTACHM_NULL";
  if (member == 0) {
    record->subject = name;
    if (mode & kRenderText) record->text = AttachmentText(name, part);
  } else {
    bool cut = false;
    std::string data = PartData(part, kMaxAttachment, &cut);
    std::string member_name, member_text;
    bool read = !cut && ArchiveMember(data, member - 1, &member_name, &member_text);
    record->subject = member_name.empty() ? name : name + "->" + member_name;
    if (record->subject.size() > 4095) record->subject.resize(4095);
    if (mode & kRenderText) {
      record->text = !read ? kArchiveUnreadable : member_text.empty() ? member_name : member_text;
    }
  }
  Summary summary = Summarize(message.get());
  record->sender = summary.sender;
  int64_t when = summary.date >= 0 ? summary.date : item.source.fallback_time;
  if (when >= 0) record->date = DateText(when);
  record->message_key = message_key;
  return 0;
}

}  // namespace

std::string FolderPathText(const Store& store, const std::string& folder) {
  std::string path = store.name;
  size_t start = 0;
  while (!folder.empty() && start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    path += kFolderSeparator;
    path += FolderLabel(std::string_view(folder).substr(0, end));
    start = end + 1;
  }
  CutUtf8(&path, 4095);
  return path;
}

bool ParseAttachmentKey(const std::string& key, int* attachment, int* member,
                        std::string* message_key) {
  if (key.compare(0, 12, "ATTACHMENT__") != 0) return false;
  // The size tests below keep substr within the key, where it would otherwise throw. A key that
  // ends early gives 0 for a number and an empty message key.
  std::string_view k(key);
  *attachment = k.size() > 12 ? LeadingNumber(k.substr(12, 8)) : 0;
  *member = k.size() > 22 ? LeadingNumber(k.substr(22, 8)) : 0;
  *message_key = k.size() > 32 ? key.substr(32) : "";
  return true;
}

// Numbers 2 and 1 give "ATTACHMENT__00000002__00000001__" and then the message key.
// ParseAttachmentKey reads by position, so a number of more than eight digits would shift what
// follows.
std::string AttachmentKey(int attachment, int member, const std::string& message_key) {
  char head[64];
  std::snprintf(head, sizeof head, "ATTACHMENT__%.8d__%.8d__", attachment, member);
  return head + message_key;
}

int RenderDocument(MailStore* store, const std::string& key, int mode, DocRecord* record) {
  *record = DocRecord{};
  int result = 0;
  if (store != nullptr) {
    int a = 0, m = 0;
    std::string message_key;
    result = ParseAttachmentKey(key, &a, &m, &message_key)
                 ? RenderAttachment(store, key, mode, record)
                 : RenderItem(store, key, mode, record);
  }
  for (std::string* field :
       {&record->key, &record->subject, &record->folder_key, &record->folder_path, &record->date,
        &record->sender, &record->text, &record->message_key}) {
    if (field->empty()) field->push_back(' ');
  }
  return result;
}

}  // namespace zr::mailbridge
