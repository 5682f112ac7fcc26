// SPDX-License-Identifier: GPL-3.0-or-later
// Module calls: parsing the call line, the library table, the argument array with its special
// words and output buffers, and the fault guard around the call.
#include "zrcollections/modules.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zrcollections/module_api.h"
#include "zrpages/doc.h"
#include "zrpages/server_commands.h"
#include "zrplatform/tokenizer.h"

namespace zr {
namespace {

constexpr size_t kDefaultBufferSize = 20000;
// A larger output buffer is refused (the entry then gets size 0): a call line must not make
// the server allocate without bound.
constexpr size_t kMaxBufferSize = 64u << 20;

// ---- Library table ----------------------------------------------------------------------------

std::mutex g_libraries_lock;
std::map<std::string, void*> g_libraries;  // path -> dlopen handle, never closed
std::set<void*> g_faulted;                 // libraries that faulted in a call

// Loads |path| or takes it from the table. Null when it does not load (not remembered, so the
// next call tries again).
void* LoadLibrary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_libraries_lock);
  auto it = g_libraries.find(path);
  if (it != g_libraries.end()) return it->second;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) g_libraries[path] = handle;
  return handle;
}

bool HasFaulted(void* library) {
  std::lock_guard<std::mutex> lock(g_libraries_lock);
  return g_faulted.count(library) > 0;
}

void MarkFaulted(void* library) {
  std::lock_guard<std::mutex> lock(g_libraries_lock);
  g_faulted.insert(library);
}

// ---- Fault guard ------------------------------------------------------------------------------

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[std::size(kGuardedSignals)];
thread_local sigjmp_buf* t_guard = nullptr;

void FaultHandler(int sig, siginfo_t* info, void* context) {
  if (t_guard != nullptr) siglongjmp(*t_guard, sig);
  // Not inside a module call: whatever handled the signal before handles it now.
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    if (kGuardedSignals[i] != sig) continue;
    const struct sigaction& previous = g_previous[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
      return;
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
      ::sigaction(kGuardedSignals[i], &action, &g_previous[i]);
    }
  });
}

// Calls |fn|; false when it faulted. Kept apart from any object with a destructor, since a fault
// returns here through siglongjmp.
bool GuardedCall(ZrModuleFunction fn, tmpl::GlobalData* gd, void** args, int32_t* result) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) {
    t_guard = nullptr;
    return false;
  }
  t_guard = &guard;
  // Modules see the context as the C interface's opaque struct GlobalData; they never look inside.
  *result = fn(reinterpret_cast<::GlobalData*>(gd), args);
  t_guard = nullptr;
  return true;
}

// ---- Call line --------------------------------------------------------------------------------

struct Argument {
  std::string text;
  size_t code_prefix = 0;  // how many leading bytes of the argument's source are template code
  bool all_code = true;
};

void Report(tmpl::GlobalData* gd, const tmpl::VarChar& line, std::string_view message) {
  ReportCommandError(gd, line, message);
}

// Splits the text after the first "(" of code at commas (quotes and escapes interpreted, literal
// bytes never syntax) and notes for each argument how much of its source is template code.
// False when there is no "(" or nothing to split.
bool SplitCall(const tmpl::VarChar& line, std::vector<Argument>* args) {
  size_t open = 0;
  while (open < line.size() && !line.IsCode(open, '(')) ++open;
  if (open >= line.size()) return false;
  size_t close = open + 1;
  while (close < line.size() && !line.IsCode(close, ')')) ++close;
  std::string inner(line.view().substr(open + 1, close - open - 1));
  std::string mask = line.MaskOf(open + 1, inner.size());
  std::string source = inner;  // the tokenizer rewrites |inner| in place
  Tokenizer tok;
  if (TokenizerInit(&tok, inner.data(), 0, ",", nullptr, nullptr, nullptr, 1,
                    mask.empty() ? nullptr : reinterpret_cast<const unsigned char*>(mask.data())) !=
      0) {
    TokenizerFree(&tok);
    return false;
  }
  while (char* t = TokenizerNext(&tok)) {
    Argument a;
    a.text = t;
    size_t begin = static_cast<size_t>(t - inner.data());
    size_t end = tok.next != nullptr ? static_cast<size_t>(tok.next - inner.data()) : source.size();
    end = std::min(end, source.size());
    a.code_prefix = end - begin;
    for (size_t i = begin; i < end; ++i) {
      if (!mask.empty() && i < mask.size() && mask[i] != 0) {
        a.code_prefix = i - begin;
        a.all_code = false;
        break;
      }
    }
    args->push_back(std::move(a));
  }
  TokenizerFree(&tok);
  return !args->empty();
}

// A library name that stays in the program folder.
bool IsSafeLibraryName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether |library| names |function| among its functions that only read (ZR_MODULE_READ_ONLY).
bool ReadsOnly(void* library, const std::string& function) {
  auto list = reinterpret_cast<ZrModuleReadOnlyFn>(::dlsym(library, ZR_MODULE_READ_ONLY));
  const char* const* names = list != nullptr ? list() : nullptr;
  for (; names != nullptr && *names != nullptr; ++names) {
    if (function == *names) return true;
  }
  return false;
}

// An output buffer of the call: its symbol and its bytes.
struct OutputBuffer {
  std::string symbol;
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

}  // namespace

int32_t CallModuleFunction(Collections& c, tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::vector<Argument> parsed;
  if (!SplitCall(line, &parsed)) {
    Report(gd, line, "\nSyntax error\n");
    return -1;
  }
  if (parsed.empty() || parsed[0].text.empty()) {
    Report(gd, line, "\nSyntax error -- dll name must be defined\n");
    return -1;
  }
  std::string path = c.app().HomeDir + "/" + parsed[0].text;
  if (parsed.size() < 2 || parsed[1].text.empty()) {
    Report(gd, line, "\nSyntax error -- function name must be defined\n");
    return -1;
  }
  // Which code runs is the template's choice only, and only code of the program folder.
  void* library = nullptr;
  if (parsed[0].all_code && IsSafeLibraryName(parsed[0].text)) library = LoadLibrary(path);
  if (library == nullptr) {
    Report(gd, line, "\nRuntime error -- cannot load library \"" + path + "\"\n");
    return -1;
  }
  const std::string& function = parsed[1].text;
  void* symbol = parsed[1].all_code ? ::dlsym(library, function.c_str()) : nullptr;
  if (symbol == nullptr) {
    Report(
        gd, line,
        "\nRuntime error -- function \"" + function + "\" not found in library \"" + path + "\"\n");
    return -1;
  }
  if (HasFaulted(library)) {
    Report(gd, line, "\nException in call\n");
    return -1;
  }
  // A function that may change something runs for a browser's page only as a POST from the
  // server's own pages; the module names those that only read.
  std::string why;
  if (!ReadsOnly(library, function) && !MayChangeState(gd, &why)) {
    ReportCommandError(gd, line, why, "refused");
    return -1;
  }
  auto fn = reinterpret_cast<ZrModuleFunction>(symbol);

  auto* out = static_cast<PageOutput*>(gd->output);
  bool has_page = out != nullptr && out->document != nullptr;
  // Collection handles of the open collections are used under a lease, so that no page closes one
  // while the module works with it.
  std::optional<Collections::Lease> lease;
  std::vector<std::string> texts;
  texts.reserve(parsed.size());
  std::vector<OutputBuffer> buffers;
  buffers.reserve(parsed.size());
  std::vector<void*> entries;
  constexpr size_t kRoom = ZR_MODULE_MAX_ARGS;
  for (size_t i = 2; i < parsed.size() && entries.size() < kRoom; ++i) {
    std::string text = parsed[i].text;
    UrlDecodeInPlace(text);
    const Argument& a = parsed[i];
    if (a.all_code && text.size() == 10 && strcasecmp(text.c_str(), "VDKSESSION") == 0) {
      VdkSession session = nullptr;
      if (has_page) {
        session = out->document->DocSession();
      } else {
        session = c.JobOrMainSession();
      }
      entries.push_back(session);
    } else if (a.code_prefix >= 14 && strncasecmp(text.c_str(), "VDKCOLLECTION[", 14) == 0) {
      std::string name = text.substr(14);
      if (!name.empty() && name.back() == ']') name.pop_back();
      VdkCollection handle = nullptr;
      // The running job's handle goes to the job's own template only; a page gets the open
      // collection of the name it asks for.
      if (!has_page) handle = c.Job().collection;
      if (handle == nullptr) {
        if (!lease) lease.emplace(c);
        handle = lease->Find(name);
      }
      entries.push_back(handle);
    } else if (a.all_code && !text.empty() && text[0] == '&') {
      if (entries.size() + 2 > kRoom) break;
      OutputBuffer b;
      std::string spec = text.substr(1);
      size_t colon = spec.find(':');
      size_t size = kDefaultBufferSize;
      if (colon != std::string::npos) {
        size = 0;
        for (size_t k = colon + 1;
             k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])) != 0; ++k) {
          size = std::min(size * 10 + static_cast<size_t>(spec[k] - '0'), kMaxBufferSize + 1);
        }
        spec.resize(colon);
      }
      b.symbol = spec;
      if (size <= kMaxBufferSize) {
        b.data.reset(new (std::nothrow) char[size + 1]());
        b.size = b.data != nullptr ? size : 0;
      }
      entries.push_back(b.data.get());
      entries.push_back(reinterpret_cast<void*>(static_cast<intptr_t>(b.size)));
      buffers.push_back(std::move(b));
    } else {
      texts.push_back(std::move(text));
      entries.push_back(texts.back().data());
    }
  }
  entries.push_back(nullptr);

  InstallFaultHandler();
  int32_t result = -1;
  bool completed = GuardedCall(fn, gd, entries.data(), &result);
  lease.reset();
  if (!completed) {
    MarkFaulted(library);
    c.AddMessage(VdkLevel_Error, "The module " + path + " faulted in " + function +
                                     "; it is not called again until the server restarts");
    Report(gd, line, "\nException in call\n");
    return -1;
  }
  for (const OutputBuffer& b : buffers) {
    std::string value;
    if (b.data != nullptr) value.assign(b.data.get(), strnlen(b.data.get(), b.size));
    tmpl::TabSymbAdd(gd, b.symbol, value, 0);
  }
  return result;
}

void RunModuleCommands(Collections& c, tmpl::GlobalData* master, std::string_view prefix) {
  int count = c.app().ReadSettingInt("Modules", "Count", 0);
  for (int j = 1; j <= count; ++j) {
    std::string key = std::string(prefix) + std::to_string(j);
    std::string command = c.app().ReadSettingString("Modules", key, "");
    if (command.empty()) continue;
    tmpl::VarChar line;
    line.Append(command);
    int32_t r = CallModuleFunction(c, master, line);
    tmpl::TabSymbAdd(master, key, std::to_string(r), 0);
  }
}

void RunCollectionModuleCommands(Collections& c, tmpl::GlobalData* master) {
  for (const std::string& name : c.OpenNames()) {
    int count = c.app().ReadSettingInt("Modules", "Count", 0);
    for (int j = 1; j <= count; ++j) {
      std::string command = c.app().ReadSettingString("Modules", "Open" + std::to_string(j), "");
      if (command.empty()) continue;
      // The collection name is data in the call: it can never add arguments or special words.
      tmpl::VarChar line;
      size_t from = 0;
      for (size_t at; (at = command.find("COLLNAME", from)) != std::string::npos; from = at + 8) {
        line.Append(std::string_view(command).substr(from, at - from));
        line.Append(name, true);
      }
      line.Append(std::string_view(command).substr(from));
      int32_t r = CallModuleFunction(c, master, line);
      tmpl::TabSymbAdd(master, "Open" + std::to_string(j) + name, std::to_string(r), 0);
    }
  }
}

}  // namespace zr
