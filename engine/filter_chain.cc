// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter_chain.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "vdk/vdk_filter.h"

namespace zr::engine {

namespace {

// Loads filter plug-ins from shared libraries and passes one document through them as a stream of
// tokens. The engine puts a file token into the input queue; each filter in turn reads from that
// queue and writes to an output list, which becomes the next filter's input. Text tokens left at
// the end become the document's text. The chain records who made each token, because a token must
// be freed by its maker, and tokens are given back before the filter objects are released.
// Plug-ins that cannot run in parallel stay locked for the whole run.
struct Plugin {
  std::string folder;  // with a trailing "/"
  VdkTstrCapabilitiesFn capabilities = nullptr;
  VdkTstrNewFn create = nullptr;
  VdkTstrInitFn init = nullptr;
  VdkTstrFreeFn release = nullptr;
  VdkTstrServiceFn service = nullptr;
  VdkTstrTokenFreeFn token_free = nullptr;
  // Plug-ins that do not declare "Multithreading" 2 run one document at a time.
  std::shared_ptr<std::mutex> serial;
};

// Plug-ins stay loaded for the life of the process; one load per library and entry.
bool LoadPlugin(const FilterDef& def, Plugin* out, std::string* why) {
  static std::mutex mu;
  static std::map<std::string, Plugin> loaded;
  std::string folder = EngineFolder();
  // A relative library name is taken from the engine's folder, or from "." when that is empty. The
  // path therefore has a slash in it, which the folder cut further down relies on.
  std::string path =
      def.library[0] == '/' ? def.library : (folder.empty() ? "." : folder) + "/" + def.library;
  std::lock_guard<std::mutex> lock(mu);
  // The entry name is part of the key, so one library with two entries gets two records.
  auto it = loaded.find(path + "\n" + def.entry);
  if (it != loaded.end()) {
    *out = it->second;
    return true;
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a document;
  // RTLD_LOCAL keeps one plug-in's symbols from being used to resolve those of another.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    *why = "cannot load filter " + path;
    return false;
  }
  auto entry = reinterpret_cast<VdkFilterEntryFn>(dlsym(lib, def.entry.c_str()));
  const void* const* table = nullptr;
  if (entry == nullptr || entry(&table) != 0 || table == nullptr || table[0] == nullptr ||
      std::strcmp(static_cast<const char*>(table[0]), "TstrIOFilter") != 0) {
    *why = "filter " + path + " has no entry " + def.entry;
    return false;
  }
  Plugin p;
  intptr_t threads = 0;
  size_t slash = path.rfind('/');
  p.folder = path.substr(0, slash + 1);
  // After the type name in slot 0 the table is a run of name and value pairs ended by a null name;
  // the bound stops the scan if that null does not come. Unknown names are skipped.
  for (size_t i = 1; i < 64 && table[i] != nullptr; i += 2) {
    const char* name = static_cast<const char*>(table[i]);
    const void* value = table[i + 1];
    if (std::strcmp(name, "TstrCapabilities") == 0) {
      p.capabilities = reinterpret_cast<VdkTstrCapabilitiesFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "TstrNew") == 0) {
      p.create = reinterpret_cast<VdkTstrNewFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "TstrInit") == 0) {
      p.init = reinterpret_cast<VdkTstrInitFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "TstrFree") == 0) {
      p.release = reinterpret_cast<VdkTstrFreeFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "TstrService") == 0) {
      p.service = reinterpret_cast<VdkTstrServiceFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "TstrTokenFree") == 0) {
      p.token_free = reinterpret_cast<VdkTstrTokenFreeFn>(const_cast<void*>(value));
    } else if (std::strcmp(name, "Multithreading") == 0) {
      // Here the pointer slot holds the number itself, not an address.
      threads = reinterpret_cast<intptr_t>(value);
    }
  }
  // Copies of the record share this mutex, so all chains that use the plug-in wait on the same
  // one.
  if (threads < 2) p.serial = std::make_shared<std::mutex>();
  if (p.create == nullptr || p.service == nullptr || p.token_free == nullptr) {
    *why = "filter " + path + " lacks TstrNew, TstrService or TstrTokenFree";
    return false;
  }
  // Only a plug-in that passed all the checks is remembered; a failed load is tried again on the
  // next call.
  loaded[path + "\n" + def.entry] = p;
  *out = p;
  return true;
}

constexpr int kEngineOwner = -1;

// The token stream of one document as it passes through the chain.
struct Chain {
  std::vector<Plugin> plugins;
  // Sized once before the run and never grown, because plug-ins are given pointers to these
  // objects and to the strings in args.
  std::vector<VdkFilterObject> objects;
  std::vector<std::string> args;
  std::deque<VdkToken*> input;
  std::vector<VdkToken*> output;
  std::unordered_map<VdkToken*, int> owner;  // which filter made a token (or the engine)
  // Index of the filter now running; it is recorded as the maker of new tokens.
  int current = 0;
  // Part of the chain itself, so it is never freed as a token.
  VdkToken end_token{};

  // Frees a token through its maker and forgets it. A token that is not in the map is ignored, so
  // one that was written twice and sits in the list twice is freed once.
  void Release(VdkToken* t) {
    if (t == nullptr || t == &end_token) return;
    auto it = owner.find(t);
    if (it == owner.end()) return;
    int who = it->second;
    owner.erase(it);
    if (who == kEngineOwner) {
      delete t;
    } else {
      plugins[who].token_free(&objects[who], t);
    }
  }
};

// Hands out the next input token, which stays in the owner map until it is released. An empty
// queue gives the end token on every further call, reset each time so that a filter's changes to
// it do not carry over.
int16_t OpRead(VdkFilterObject* filter, VdkToken** token) {
  auto* chain = static_cast<Chain*>(filter->engine);
  if (token == nullptr) return -2;
  if (chain->input.empty()) {
    chain->end_token = VdkToken{};
    chain->end_token.stream = filter->stream;
    chain->end_token.type = VdkToken_End;
    *token = &chain->end_token;
    return 0;
  }
  *token = chain->input.front();
  chain->input.pop_front();
  return 0;
}

int16_t OpRelease(VdkFilterObject* filter, VdkToken* token) {
  static_cast<Chain*>(filter->engine)->Release(token);
  return 0;
}

int16_t OpWrite(VdkFilterObject* filter, VdkToken* token) {
  auto* chain = static_cast<Chain*>(filter->engine);
  if (token == nullptr) return -2;
  if (token == &chain->end_token) {
    // The engine's end token passed through: the stream ends here; nothing to keep.
    return 0;
  }
  // A token that is passed on already has a maker, which must stay; only an unknown one is
  // credited to the running filter.
  if (chain->owner.find(token) == chain->owner.end()) chain->owner[token] = chain->current;
  chain->output.push_back(token);
  return 0;
}

const VdkStreamOps kOps = {OpRead, OpRelease, OpWrite};

}  // namespace

ReadStatus RunFilters(const std::vector<const FilterDef*>& filters, const std::string& path,
                      Extracted* out, bool* took, std::string* why) {
  *took = false;
  Chain chain;
  chain.plugins.resize(filters.size());
  chain.objects.resize(filters.size());
  chain.args.resize(filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    // Loading comes before any lock, token or filter object, so returning here leaves nothing to
    // undo.
    if (!LoadPlugin(*filters[i], &chain.plugins[i], why)) return ReadStatus::kMalformed;
  }
  // Serialised plug-ins are locked in address order, so that chains never wait on each other
  // in a cycle.
  std::vector<std::mutex*> serial;
  for (const Plugin& p : chain.plugins) {
    if (p.serial) serial.push_back(p.serial.get());
  }
  std::sort(serial.begin(), serial.end());
  // Two steps of a chain can use the same plug-in; locking its mutex twice from one thread would
  // hang.
  serial.erase(std::unique(serial.begin(), serial.end()), serial.end());
  // Declared after chain, so the locks are let go before the chain drops its references to the
  // mutexes.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (std::mutex* m : serial) locks.emplace_back(*m);
  // Zeroed so that the size is 0 if stat fails.
  struct stat st {};
  stat(path.c_str(), &st);
  auto* file = new VdkToken{};
  file->stream = &chain;
  file->type = VdkToken_File;
  file->path = path.c_str();
  // The token's size field has 32 bits, so a file of 5 GiB is reported as 4294967295 bytes.
  file->fileSize = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
  chain.owner[file] = kEngineOwner;
  chain.input.push_back(file);

  ReadStatus status = ReadStatus::kOk;
  // Number of objects whose TstrNew succeeded; only these are released at the end, including one
  // whose TstrInit then failed.
  size_t created = 0;
  for (size_t i = 0; i < filters.size() && status == ReadStatus::kOk; ++i) {
    VdkFilterObject& fo = chain.objects[i];
    fo = VdkFilterObject{};
    fo.size = sizeof fo;
    fo.version = VDK_VERSION;
    fo.stream = &chain;
    fo.ops = &kOps;
    chain.args[i] = filters[i]->args;
    fo.args = chain.args[i].c_str();
    fo.folder = chain.plugins[i].folder.c_str();
    fo.engine = &chain;
    chain.current = static_cast<int>(i);
    if (chain.plugins[i].create(&fo) != 0) {
      *why = "filter " + filters[i]->library + " could not be created";
      status = ReadStatus::kMalformed;
      break;
    }
    ++created;
    VdkFilterOptions options{sizeof(VdkFilterOptions), VDK_VERSION, 0};
    if (chain.plugins[i].init != nullptr && chain.plugins[i].init(&fo, &options) != 0) {
      *why = "filter " + filters[i]->library + " could not be initialised";
      status = ReadStatus::kMalformed;
      break;
    }
    int16_t rc = chain.plugins[i].service(&fo);
    // Tokens the filter did not read are given back; its output feeds the next filter.
    for (VdkToken* t : chain.input) chain.Release(t);
    // The output moves over even when the filter failed, so that the cleanup after the loop gives
    // those tokens back too.
    chain.input.assign(chain.output.begin(), chain.output.end());
    chain.output.clear();
    if (rc != 0) {
      *why = "filter " + filters[i]->library + " failed with status " + std::to_string(rc);
      status = ReadStatus::kMalformed;
    }
  }
  if (status == ReadStatus::kOk) {
    for (VdkToken* t : chain.input) {
      if (t->type == VdkToken_Text && t->text != nullptr) {
        // The length is passed explicitly, so the text needs no terminator. Several text tokens
        // are joined with nothing between them.
        out->text.append(t->text, t->length);
        *took = true;
      }
    }
    if (*took) out->format = "filter";
  }
  // This must come before the objects are released, since TstrTokenFree is called with the object
  // of the filter that made the token.
  for (VdkToken* t : chain.input) chain.Release(t);
  chain.input.clear();
  for (size_t i = 0; i < created; ++i) {
    if (chain.plugins[i].release != nullptr) chain.plugins[i].release(&chain.objects[i]);
  }
  // Tokens a filter kept without releasing them are the engine's file token at worst.
  for (auto it = chain.owner.begin(); it != chain.owner.end();) {
    if (it->second == kEngineOwner) {
      delete it->first;
      it = chain.owner.erase(it);
    } else {
      ++it;
    }
  }
  return status;
}

}  // namespace zr::engine
