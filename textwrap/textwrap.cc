// SPDX-License-Identifier: GPL-3.0-or-later
// textwrap: the engine filter plug-in that converts documents through a converter library.
//
// For each file token that reaches it, the filter calls the converter named last on its style
// line (a library beside the plug-in, see textwrap/converter.h), which writes the document's text
// into the filter's temporary file; the filter passes that text on as one text token and
// releases the file token. Every other token passes through unchanged. Statuses: 0 success,
// -2 failure. The instance state belongs to one filter object, which the engine uses on one
// thread at a time; the converter library is loaded and unloaded around each conversion.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textwrap/converter.h"
#include "vdk/vdk_filter.h"

#define TEXTWRAP_EXPORT __attribute__((visibility("default")))

namespace zr::textwrap {
namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kFail = -2;
constexpr size_t kPathMax = 260;  // 259 characters and the terminator
// Converter output beyond this is refused instead of being read into memory whole.
constexpr off_t kMaxOutput = off_t{64} << 20;

struct State {
  char converter[kPathMax];  // full path of the converter library
  char temp[kPathMax];       // this instance's temporary output file
  int32_t raw_order;         // 1 when the argument string holds "-PdfRawOrder"
  int32_t indexing;          // 1 when initialised for indexing
};

State* StateOf(VdkFilterObject* filter) {
  return filter != nullptr ? static_cast<State*>(filter->state) : nullptr;
}

int16_t Capabilities(VdkFilterObject* /*filter*/, VdkFilterCaps* caps) {
  if (caps == nullptr) return kFail;
  caps->capabilities = 5;
  return kOk;
}

// Creates an empty file "wrpXXXXXX" (mode 0600, unpredictable name) in $TMPDIR or /tmp.
bool MakeTempFile(char (&path)[kPathMax]) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  int n = snprintf(path, kPathMax, "%s/wrpXXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= kPathMax) return false;
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int16_t New(VdkFilterObject* filter) {
  if (filter == nullptr || filter->args == nullptr || filter->args[0] == '\0' ||
      filter->folder == nullptr || filter->folder[0] == '\0') {
    return kFail;
  }
  // The converter is the last word of the argument string.
  const char* space = strrchr(filter->args, ' ');
  if (space == nullptr) return kFail;
  const char* word = space;
  while (*word == ' ') ++word;
  if (*word == '\0') return kFail;
  char converter[kPathMax];
  int n = snprintf(converter, sizeof converter, "%s%s", filter->folder, word);
  if (n < 0 || static_cast<size_t>(n) >= sizeof converter) return kFail;
  struct stat st;
  if (stat(converter, &st) != 0) return kFail;
  auto* state = static_cast<State*>(calloc(1, sizeof(State)));
  if (state == nullptr) return kFail;
  memcpy(state->converter, converter, static_cast<size_t>(n) + 1);
  if (!MakeTempFile(state->temp)) {
    free(state);
    return kFail;
  }
  state->raw_order = strstr(filter->args, "-PdfRawOrder") != nullptr ? 1 : 0;
  filter->state = state;
  return kOk;
}

int16_t Init(VdkFilterObject* filter, const VdkFilterOptions* options) {
  State* state = StateOf(filter);
  if (state == nullptr || options == nullptr) return kFail;
  if (options->mode == 0) state->indexing = 1;
  return kOk;
}

void Free(VdkFilterObject* filter) {
  State* state = StateOf(filter);
  if (state == nullptr) return;
  struct stat st;
  if (state->temp[0] != '\0' && stat(state->temp, &st) == 0) {
    chmod(state->temp, S_IRUSR | S_IWUSR);
    unlink(state->temp);
  }
  free(state);
  filter->state = nullptr;
}

// Calls the converter library on one document. False when it cannot be loaded or fails.
bool Convert(const State& state, const VdkToken& file) {
  void* lib = dlopen(state.converter, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto entry = reinterpret_cast<TextwrapConverterFn>(dlsym(lib, TEXTWRAP_CONVERTER_ENTRY));
  if (entry == nullptr) {
    dlclose(lib);
    return false;
  }
  char size[51];
  char offset[51];
  snprintf(size, sizeof size, "%lu", static_cast<unsigned long>(file.fileSize));
  snprintf(offset, sizeof offset, "%lu", static_cast<unsigned long>(file.fileOffset));
  const char* const params[] = {TEXTWRAP_PARAM_CLASS,
                                "mfciPdfRawOrder",
                                state.raw_order != 0 ? "1" : "0",
                                "mfciIndexing",
                                state.indexing != 0 ? "1" : "0",
                                "mfciSZ",
                                size,
                                "mfciOF",
                                offset,
                                "",
                                nullptr};
  int rc = entry(0, file.path, state.temp, params);
  dlclose(lib);
  return rc == 0;
}

// Reads the temporary file whole into a new buffer ending with a zero byte. Null on failure,
// also for output beyond kMaxOutput.
char* ReadOutput(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > kMaxOutput) {
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  auto* buffer = static_cast<char*>(malloc(size + 10));
  if (buffer == nullptr) {
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < size) {
    free(buffer);
    return nullptr;
  }
  buffer[size] = '\0';
  return buffer;
}

// Turns one file token into a text token written downstream. False on any failure.
bool ConvertToken(VdkFilterObject* filter, const State& state, const VdkToken& file) {
  if (file.path == nullptr || file.path[0] == '\0' || state.converter[0] == '\0' ||
      state.temp[0] == '\0') {
    return false;
  }
  // The file is reused for every document of the stream: a converter that writes nothing must
  // not hand on the text of the document before.
  if (truncate(state.temp, 0) != 0) return false;
  if (!Convert(state, file)) return false;
  char* text = ReadOutput(state.temp);
  if (text == nullptr) return false;
  auto* token = static_cast<VdkToken*>(calloc(1, sizeof(VdkToken)));
  if (token == nullptr) {
    free(text);
    return false;
  }
  token->stream = filter->stream;
  token->type = VdkToken_Text;
  token->text = text;
  token->length = strlen(text);
  if (filter->ops->write(filter, token) != kOk) {
    free(text);
    free(token);
    return false;
  }
  return true;
}

int16_t Service(VdkFilterObject* filter) {
  State* state = StateOf(filter);
  if (state == nullptr || filter->ops == nullptr || filter->ops->read == nullptr ||
      filter->ops->release == nullptr || filter->ops->write == nullptr) {
    return kFail;
  }
  const VdkStreamOps& ops = *filter->ops;
  for (;;) {
    VdkToken* token = nullptr;
    int16_t rc = ops.read(filter, &token);
    if (rc < -1) return rc;
    if (token == nullptr || token->type != VdkToken_File) {
      ops.write(filter, token);
      if (token == nullptr || token->type == VdkToken_End) return kOk;
      continue;
    }
    bool converted = ConvertToken(filter, *state, *token);
    // The file token is given back either way, so a failed document leaves nothing behind.
    ops.release(filter, token);
    if (!converted) return kFail;
  }
}

int16_t TokenFree(VdkFilterObject* /*filter*/, VdkToken* token) {
  if (token == nullptr) return kFail;
  if (token->type == VdkToken_End) {
    free(token);
    return kOk;
  }
  if (token->type == VdkToken_Text) {
    free(token->text);
    free(token);
    return kOk;
  }
  return kFail;
}

const void* const kDescriptor[] = {"TstrIOFilter",
                                   "TstrCapabilities",
                                   reinterpret_cast<const void*>(&Capabilities),
                                   "TstrNew",
                                   reinterpret_cast<const void*>(&New),
                                   "TstrInit",
                                   reinterpret_cast<const void*>(&Init),
                                   "TstrFree",
                                   reinterpret_cast<const void*>(&Free),
                                   "TstrService",
                                   reinterpret_cast<const void*>(&Service),
                                   "TstrTokenFree",
                                   reinterpret_cast<const void*>(&TokenFree),
                                   "Multithreading",
                                   reinterpret_cast<const void*>(intptr_t{2}),
                                   nullptr,
                                   nullptr};

}  // namespace
}  // namespace zr::textwrap

extern "C" TEXTWRAP_EXPORT int16_t textwrap(const void* const** table) {
  if (table == nullptr) return zr::textwrap::kFail;
  *table = zr::textwrap::kDescriptor;
  return zr::textwrap::kOk;
}
