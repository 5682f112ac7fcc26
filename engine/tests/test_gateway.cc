// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_gateway.h"

#include <cstring>
#include <vector>

namespace zr::test {

namespace {

const char* kFieldNames[] = {"KOLGW_SENDER",  "PR_MESSAGE_DELIVERY_TIME",
                             "KOLGW_FOLDER",  "KOL_C_FOLDER",
                             "PR_FOLDERNAME", "PR_MESSAGE_ID",
                             "PR_SUBJECT",    "DOC"};

int16_t Handle(void* ctx, void** out) {
  *out = ctx;
  return 0;
}
int16_t NoOp(void*) { return 0; }
int16_t TableHandle(void*, void*, void** table) {
  *table = new char[4]();
  return 0;
}
int16_t TableRelease(void*, void* table) {
  delete[] static_cast<char*>(table);
  return 0;
}
int16_t GetInfo(void*, void*, void*, VdkGwTableInfo** out) {
  auto* info = new VdkGwTableInfo{};
  info->size = sizeof *info;
  info->version = VDK_VERSION;
  info->numFields = 8;
  info->fields = new VdkGwFieldDesc*[8];
  for (int i = 0; i < 8; ++i) {
    // Index 7 is "DOC", the field that StreamNew accepts; it gets kind 2 and the seven others kind
    // 1.
    info->fields[i] = new VdkGwFieldDesc{kFieldNames[i], 0, 1, i == 7 ? 2u : 1u};
  }
  *out = info;
  return 0;
}
int16_t InfoRelease(void*, void*, VdkGwTableInfo* info) {
  // Uses the count in the record itself, so numFields must still be what GetInfo stored. The
  // descriptors go before the array that holds their addresses.
  for (int i = 0; i < info->numFields; ++i) delete info->fields[i];
  delete[] info->fields;
  delete info;
  return 0;
}

// Backs one row: values holds pointers into the strings of mail, so both have to live until
// RowRelease.
struct Record {
  TestMail mail;
  std::vector<const char*> values;
};

int16_t TableRead(void* ctx, void** record, const VdkGwReadRequest* req, VdkGwRow** row) {
  auto* gw = static_cast<TestGateway*>(ctx);
  if (row == nullptr || req->numKeys == 0 || req->numFieldNames == 0) return -14;
  if (req->numKeys > 1) return -19;
  // Counts only requests that passed the checks above; refused ones leave the counter as it was.
  ++gw->table_reads;
  auto* rec = new Record;
  auto it = gw->mails.find(req->keys[0]);
  // An unknown key is no error: the mail stays empty, and the row is returned with status 0 and
  // empty strings for subject, sender and folder.
  if (it != gw->mails.end()) rec->mail = it->second;
  for (uint16_t i = 0; i < req->numFieldNames; ++i) {
    std::string name = req->fieldNames[i];
    // A field name not handled below yields an empty string, not null, so values keep the order
    // and number of the requested names.
    const char* v = "";
    if (name == "PR_SUBJECT") v = rec->mail.subject.c_str();
    if (name == "KOLGW_SENDER") v = rec->mail.sender.c_str();
    if (name == "PR_FOLDERNAME") v = rec->mail.folder.c_str();
    if (name == "PR_MESSAGE_DELIVERY_TIME") v = "2003-04-05 06:07:08";
    rec->values.push_back(v);
  }
  // The closing null is not counted in numFields: two requested names give three entries. It must
  // be added before data() is taken below, since growing the vector may move its array.
  rec->values.push_back(nullptr);
  *record = rec;
  auto* r = new VdkGwRow{};
  r->size = sizeof *r;
  r->version = VDK_VERSION;
  r->numKeys = 1;
  r->numFields = req->numFieldNames;
  r->values = rec->values.data();
  *row = r;
  ++gw->open_rows;
  return 0;
}
int16_t RowRelease(void* ctx, void** record, VdkGwRow* row) {
  delete row;
  delete static_cast<Record*>(*record);
  *record = nullptr;
  --static_cast<TestGateway*>(ctx)->open_rows;
  return 0;
}

struct Stream {
  std::string text;
  bool read = false;
  VdkGwReadResult result{};
  std::vector<VdkGwChunk> chunks;
};

int16_t StreamNew(void* ctx, void*, void** out, const VdkGwStreamRequest* req) {
  auto* gw = static_cast<TestGateway*>(ctx);
  if (out == nullptr || std::strcmp(req->fieldName, "DOC") != 0) return -14;
  auto it = gw->mails.find(req->key);
  // Unlike TableRead, an unknown key is refused here, and no stream is counted as open.
  if (it == gw->mails.end()) return -14;
  auto* s = new Stream;
  s->text = it->second.text;
  *out = s;
  ++gw->open_streams;
  // The counter above is atomic, but the set is not, and several threads may open streams at once.
  std::lock_guard<std::mutex> lock(gw->mu);
  gw->stream_threads.insert(std::this_thread::get_id());
  return 0;
}
int16_t StreamRelease(void* ctx, void* stream) {
  delete static_cast<Stream*>(stream);
  --static_cast<TestGateway*>(ctx)->open_streams;
  return 0;
}
// Delivers the text in chunks of at most 4096 bytes on the first read, then only the end.
int16_t StreamRead(void*, void* stream, VdkGwReadResult** out) {
  auto* s = static_cast<Stream*>(stream);
  s->chunks.clear();
  if (!s->read) {
    // 10000 bytes give chunks of 4096, 4096 and 1808 at offsets 0, 4096 and 8192, followed by the
    // end chunk. An empty text gives the end chunk alone, even on the first read.
    for (size_t at = 0; at < s->text.size(); at += 4096) {
      VdkGwChunk c{};
      c.kind = VdkGwChunk_Text;
      c.length = static_cast<uint32_t>(std::min<size_t>(4096, s->text.size() - at));
      c.text = s->text.data() + at;
      s->chunks.push_back(c);
    }
    s->read = true;
  }
  s->chunks.push_back(VdkGwChunk{VdkGwChunk_End, 0, nullptr});
  s->result.size = sizeof s->result;
  s->result.version = VDK_VERSION;
  s->result.numChunks = static_cast<uint32_t>(s->chunks.size());
  // The array belongs to the stream and is reused, so the chunks of one read are gone once the
  // next one starts.
  s->result.chunks = s->chunks.data();
  *out = &s->result;
  return 0;
}

}  // namespace

VdkGatewayRegistration MakeTestGateway(TestGateway* gw, uint32_t flags) {
  VdkGatewayRegistration r{};
  r.size = sizeof r;
  r.version = VDK_VERSION;
  // The registration keeps this bare pointer, so gw must outlive every use of the callbacks.
  r.context = gw;
  r.name = "emailvgw";
  r.handle = Handle;
  r.entry2 = NoOp;
  r.tableHandle = TableHandle;
  r.tableRelease = TableRelease;
  r.tableGetInfo = GetInfo;
  r.tableInfoRelease = InfoRelease;
  r.tableRead = TableRead;
  r.rowRelease = RowRelease;
  r.entry9 = r.entry10 = r.entry11 = NoOp;
  r.streamNew = StreamNew;
  r.streamRelease = StreamRelease;
  r.streamRead = StreamRead;
  r.flags = flags;
  return r;
}

}  // namespace zr::test
