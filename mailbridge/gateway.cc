// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway driver's entries.
#include "gateway.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "module_state.h"
#include "render.h"

namespace zr::mailbridge {

namespace {

constexpr int16_t kInvalidArgs = VdkError_InvalidArgs;
constexpr int16_t kTooManyKeys = VdkError_TooManyKeys;
constexpr int16_t kNoMemory = VdkError_OutOfMemory;
constexpr size_t kChunk = 4096;

// Prints the message and hands status back unchanged, so an entry can log and fail in one return
// statement. The flush makes the line appear at once even when standard output is buffered.
int16_t Report(const char* operation, const char* message, int16_t status) {
  std::printf("VDK - Last_Error: mzvres1 (%s): %s\n", operation, message);
  std::fflush(stdout);
  return status;
}

// The order matters: TableGetInfo gives index 7, "DOC", another kind than the rest, and the count
// 8 is repeated in TableInfoBlock and in the loop there.
const char* const kFieldNames[8] = {"KOLGW_SENDER",  "PR_MESSAGE_DELIVERY_TIME",
                                    "KOLGW_FOLDER",  "KOL_C_FOLDER",
                                    "PR_FOLDERNAME", "PR_MESSAGE_ID",
                                    "PR_SUBJECT",    "DOC"};

// Holds the whole description in one allocation, so a single delete frees it. The pointers lead
// into descs of the same block; a copied block would still point into the old one.
struct TableInfoBlock {
  VdkGwTableInfo info;  // first: the engine's pointer is the block's
  VdkGwFieldDesc descs[8];
  VdkGwFieldDesc* pointers[8];
};

struct RowBlock {
  VdkGwRow row;  // first: the engine's pointer is the block's
  std::vector<const char*> values;
};

// One open stream. The chunks point into record.text and result points at chunks, so what
// StreamRead hands out depends on this object staying alive and in place until StreamRelease.
struct GatewayStream {
  DocRecord record;
  bool started = false;
  size_t position = 0;
  size_t delivered = 0;
  VdkGwReadResult result{};
  std::vector<VdkGwChunk> chunks;
};

// The returned pointer leads into the record and is valid only as long as the record is alive and
// unchanged. Unknown names give null, and so does "DOC", whose content goes through the stream
// entries. "SUBJECT" is accepted as a second name for the subject although kFieldNames does not
// list it.
const char* FieldValue(const DocRecord& r, const char* name) {
  if (std::strcmp(name, "PR_SUBJECT") == 0 || std::strcmp(name, "SUBJECT") == 0) {
    return r.subject.c_str();
  }
  if (std::strcmp(name, "KOLGW_FOLDER") == 0 || std::strcmp(name, "KOL_C_FOLDER") == 0) {
    return r.folder_key.c_str();
  }
  if (std::strcmp(name, "PR_FOLDERNAME") == 0) return r.folder_path.c_str();
  if (std::strcmp(name, "PR_MESSAGE_DELIVERY_TIME") == 0) return r.date.c_str();
  if (std::strcmp(name, "KOLGW_SENDER") == 0) return r.sender.c_str();
  if (std::strcmp(name, "PR_MESSAGE_ID") == 0) return r.message_key.c_str();
  return nullptr;
}

int Render(const char* key, int mode, DocRecord* record) {
  MailSnapshot mail = CurrentMail();
  return RenderDocument(mail.store.get(), key != nullptr ? key : "", mode, record);
}

int16_t HandleEntry(void* context, void** handle) {
  if (handle != nullptr) *handle = context;
  return 0;
}

int16_t NoOperation(void*) { return 0; }

int16_t TableHandle(void*, void*, void** table) {
  // A small zeroed block serves as the table handle; the other entries here ignore its content. It
  // comes from calloc, so TableRelease has to use free, not delete.
  if (table != nullptr) *table = std::calloc(1, 4);
  return 0;
}

int16_t TableRelease(void*, void* table) {
  std::free(table);
  return 0;
}

int16_t TableGetInfo(void*, void*, void*, VdkGwTableInfo** info) {
  // The nothrow form turns a failed allocation into a status instead of an exception that would
  // leave through the engine's call.
  auto* block = new (std::nothrow) TableInfoBlock{};
  if (block == nullptr) return Report("TableGetInfo", "xmalloc failed", kNoMemory);
  block->info.size = sizeof(VdkGwTableInfo);
  block->info.version = VDK_VERSION;
  block->info.numFields = 8;
  block->info.fields = block->pointers;
  for (int i = 0; i < 8; ++i) {
    block->descs[i].name = kFieldNames[i];
    block->descs[i].zero = 0;
    block->descs[i].one = 1;
    block->descs[i].kind = i == 7 ? 2 : 1;
    block->pointers[i] = &block->descs[i];
  }
  // Without a place to store the result the call still succeeds, but the block has to be deleted
  // here, since no caller could release it.
  if (info == nullptr) {
    delete block;
    return 0;
  }
  *info = &block->info;
  return 0;
}

int16_t TableInfoRelease(void*, void*, VdkGwTableInfo* info) {
  // The cast back is valid because info is the block's first member; only pointers that
  // TableGetInfo handed out may come here.
  delete reinterpret_cast<TableInfoBlock*>(info);
  return 0;
}

// Renders the fields of one message and returns them as an array of strings in the order of the
// requested names. The strings belong to the DocRecord stored in *record and the array to the
// RowBlock behind *row, so the engine needs both until it calls RowRelease.
int16_t TableRead(void*, void** record, const VdkGwReadRequest* request, VdkGwRow** row) {
  if (row == nullptr || request == nullptr || request->numKeys == 0 || request->keys == nullptr ||
      request->numFieldNames == 0 || request->fieldNames == nullptr) {
    return Report("TableRead", "Invalid arguments", kInvalidArgs);
  }
  if (request->numKeys > 1) {
    return Report("TableRead", "This gw support 1 dockey per TableRead Call", kTooManyKeys);
  }
  // Checked after the key count, so a request with two keys and a null record is answered with
  // kTooManyKeys, not kInvalidArgs.
  if (record == nullptr) return Report("TableRead", "Invalid arguments", kInvalidArgs);
  try {
    // Both blocks stay owned by unique_ptr while something can still throw; they are released to
    // the engine only in the last two assignments, so a bad_alloc frees them and leaves the
    // outputs untouched.
    auto block = std::make_unique<RowBlock>();
    auto doc = std::make_unique<DocRecord>();
    block->row.size = sizeof(VdkGwRow);
    block->row.version = VDK_VERSION;
    block->row.numKeys = static_cast<uint16_t>(request->numKeys);
    block->row.numFields = request->numFieldNames;
    // The result of Render does not decide the status: the row is built from whatever the record
    // holds afterwards.
    Render(request->keys[0], kRenderFields, doc.get());
    for (uint16_t i = 0; i < request->numFieldNames; ++i) {
      const char* name = request->fieldNames[i];
      // A null or unknown name still takes its place with a null value, so value i belongs to name
      // i.
      block->values.push_back(name != nullptr ? FieldValue(*doc, name) : nullptr);
    }
    // An extra null closes the array without being counted in numFields: three names give four
    // entries. data() is taken after this last push_back because a growing vector may move its
    // array.
    block->values.push_back(nullptr);
    block->row.values = block->values.data();
    *record = doc.release();
    *row = &block.release()->row;
    return 0;
  } catch (const std::bad_alloc&) {
    return Report("TableRead", "xmalloc failed", kNoMemory);
  }
}

int16_t RowRelease(void*, void** record, VdkGwRow* row) {
  delete reinterpret_cast<RowBlock*>(row);
  if (record != nullptr) {
    // The record owns the strings the row's values point to, so none of them may be used after
    // this call. Clearing the caller's pointer keeps a stale address from being deleted again.
    delete static_cast<DocRecord*>(*record);
    *record = nullptr;
  }
  return 0;
}

int16_t StreamNew(void*, void*, void** stream, const VdkGwStreamRequest* request) {
  if (stream == nullptr || request == nullptr || request->fieldName == nullptr ||
      std::strcmp(request->fieldName, "DOC") != 0) {
    return Report("StreamNew", "Invalid arguments", kInvalidArgs);
  }
  try {
    auto s = std::make_unique<GatewayStream>();
    // The text is rendered completely when the stream is opened; StreamRead only cuts it into
    // chunks and does not go back to the mail store.
    Render(request->key, kRenderText, &s->record);
    *stream = s.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return Report("StreamNew", "xmalloc failed", kNoMemory);
  }
}

int16_t StreamRelease(void*, void* stream) {
  delete static_cast<GatewayStream*>(stream);
  return 0;
}

// Delivers all remaining text in one call, as chunks of at most kChunk bytes and an end chunk. The
// position is kept between calls, so a second read returns the end chunk alone, as does the first
// read of an empty text.
int16_t StreamRead(void*, void* stream, VdkGwReadResult** result) {
  auto* s = static_cast<GatewayStream*>(stream);
  if (s == nullptr || result == nullptr) {
    return Report("StreamNew", "VdkError_InvalidArgs", kInvalidArgs);
  }
  try {
    const std::string& text = s->record.text;
    std::vector<VdkGwChunk> chunks;
    // Enough for every chunk: 10000 bytes reserve 10000 / 4096 + 3 = 5 places, and three text
    // chunks and the end need 4. The later push_backs thus allocate nothing, and running out of
    // memory is noticed here, before the position moves.
    chunks.reserve(text.size() / kChunk + 3);
    if (!s->started) {
      s->started = true;
      s->position = 0;
      s->delivered = 0;
    }
    while (s->position < text.size()) {
      size_t n = std::min(kChunk, text.size() - s->position);
      VdkGwChunk c{};
      c.kind = VdkGwChunk_Text;
      c.length = static_cast<uint32_t>(n);
      // Points into the record's text without copying it, so the text must not be changed while
      // the stream is open.
      c.text = text.data() + s->position;
      chunks.push_back(c);
      s->position += n;
      s->delivered += n;
    }
    VdkGwChunk end{};
    end.kind = VdkGwChunk_End;
    chunks.push_back(end);
    // This replaces the array of the previous read, so the engine must have finished with the
    // earlier chunks before it reads again.
    s->chunks = std::move(chunks);
    s->result = VdkGwReadResult{};
    s->result.size = sizeof(VdkGwReadResult);
    s->result.version = VDK_VERSION;
    s->result.numChunks = static_cast<uint32_t>(s->chunks.size());
    s->result.chunks = s->chunks.data();
    *result = &s->result;
    return 0;
  } catch (const std::bad_alloc&) {
    return Report("StreamNew", "xmalloc failed", kNoMemory);
  }
}

// The context the engine passes back; the entries find the state themselves (CurrentMail), so
// it only has to stay valid.
int gateway_context = 0;

VdkGatewayRegistration MakeRegistration() {
  VdkGatewayRegistration r{};
  r.size = sizeof r;
  r.version = VDK_VERSION;
  r.context = &gateway_context;
  r.name = "emailvgw";
  r.handle = HandleEntry;
  r.entry2 = NoOperation;
  r.tableHandle = TableHandle;
  r.tableRelease = TableRelease;
  r.tableGetInfo = TableGetInfo;
  r.tableInfoRelease = TableInfoRelease;
  r.tableRead = TableRead;
  r.rowRelease = RowRelease;
  r.entry9 = NoOperation;
  r.entry10 = NoOperation;
  r.entry11 = NoOperation;
  r.streamNew = StreamNew;
  r.streamRelease = StreamRelease;
  r.streamRead = StreamRead;
  // Every entry works on blocks of its own call; the mail state is a shared snapshot and the
  // store locks its caches, so the engine may read several messages at once.
  r.flags = VdkGw_ThreadSafe;
  return r;
}

}  // namespace

const VdkGatewayRegistration& MailGatewayRegistration() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ lets only one thread initialize a local static while others wait.
  static const VdkGatewayRegistration registration = MakeRegistration();
  return registration;
}

}  // namespace zr::mailbridge
