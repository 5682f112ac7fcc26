// SPDX-License-Identifier: GPL-3.0-or-later
// progconv: a converter library for textwrap (see textwrap/converter.h) that runs an outside
// program per document type and takes its standard output as the document's text.
//
// Configuration (private-profile format, zrplatform/profile.h): "converters.cfg" in the folder
// of this library, overlaid key by key by $XDG_CONFIG_HOME/zoranel/converters.cfg. One section
// per file extension (lower or upper case alike), and a section [defaults] for the limits:
//
//   [djvu]
//   Command = djvutxt {file}     the program and its arguments; blanks separate arguments,
//                                double quotes group; {file} stands for the document's path
//   Timeout = 60                 seconds the program may run (default 60)
//   MaxOutputMB = 64             megabytes of text it may write (default 64)
//   MaxMemoryMB = 2048           megabytes of address space it may use (0: no limit)
//
// The program runs without a shell (argument vector; the path is one argument whatever it holds),
// with standard input and error on /dev/null, in its own process group: a program that runs too
// long or writes too much is killed with everything it started, and the document fails. A
// program that exits with a status other than 0 fails the document too. Each failure is reported
// with its reason on standard error, as "progconv: ..." (the engine only learns that the filter
// failed).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "textwrap/converter.h"
#include "zrplatform/launcher.h"
#include "zrplatform/profile.h"
#include "zrplatform/tokenizer.h"
#include "zrplatform/userstore.h"

namespace zr::textwrap {
namespace {

constexpr int kDefaultTimeoutSeconds = 60;
constexpr int kDefaultMaxOutputMb = 64;
constexpr int kDefaultMaxMemoryMb = 2048;

// The folder of this library, with a trailing "/".
std::string OwnFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return "./";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// The two configuration files, the user's first.
class Config {
 public:
  Config() : files_{zr::ConfigHome() + "/zoranel/converters.cfg", OwnFolder() + "converters.cfg"} {}

  // The value of key in section, the user's file winning; false when neither file has it.
  bool Find(const std::string& section, const char* key, std::string* value) const {
    for (const std::string& file : files_) {
      if (zr::ProfileFind(file, section, key, value) == 1) return true;
    }
    return false;
  }

  // A limit: the type's own value, else the one of [defaults], else def. Negative values and
  // values that are not numbers give def.
  int Limit(const std::string& section, const char* key, int def) const {
    std::string value;
    if (!Find(section, key, &value) && !Find("defaults", key, &value)) return def;
    if (value.empty() || !isdigit(static_cast<unsigned char>(value[0]))) return def;
    return atoi(value.c_str());
  }

 private:
  std::vector<std::string> files_;
};

std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The argument vector of a command template for one document.
std::vector<std::string> Arguments(const std::string& command, const std::string& document) {
  std::vector<std::string> argv;
  Tokenizer tok;
  std::string text = command;
  if (TokenizerInit(&tok, text.data(), 1, " \t", "", "\"\"", "", 0) == 0) {
    while (char* t = TokenizerNext(&tok)) argv.emplace_back(t);
  }
  TokenizerFree(&tok);
  static const std::string kFile = "{file}";
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string& arg = argv[i];
    // A path that starts with "-" would be taken for an option.
    const std::string path =
        arg == kFile && !document.empty() && document[0] == '-' ? "./" + document : document;
    for (size_t at = arg.find(kFile); at != std::string::npos;
         at = arg.find(kFile, at + path.size())) {
      arg.replace(at, kFile.size(), path);
    }
  }
  return argv;
}

int Fail(int status, const std::string& ext, const std::string& why, const char* document) {
  fprintf(stderr, "progconv: [%s] %s: %s\n", ext.c_str(), why.c_str(), document);
  return status;
}

int Convert(const char* document, const char* output, const char* const* /*params*/) {
  const std::string ext = ExtensionOf(document);
  Config config;
  std::string command;
  if (ext.empty() || ext == "defaults" || !config.Find(ext, "Command", &command)) {
    return Fail(1, ext, "no converter is configured for this type", document);
  }
  std::vector<std::string> argv = Arguments(command, document);
  if (argv.empty()) return Fail(1, ext, "the command is empty", document);
  zr::ProgramLimits limits;
  int seconds = config.Limit(ext, "Timeout", kDefaultTimeoutSeconds);
  int output_mb = config.Limit(ext, "MaxOutputMB", kDefaultMaxOutputMb);
  limits.timeout_ms = (seconds > 0 ? seconds : kDefaultTimeoutSeconds) * 1000;
  limits.max_output = static_cast<size_t>(output_mb > 0 ? output_mb : kDefaultMaxOutputMb) << 20;
  limits.max_memory = static_cast<size_t>(config.Limit(ext, "MaxMemoryMB", kDefaultMaxMemoryMb))
                      << 20;
  int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(2, ext, "the output file cannot be written", document);
  zr::ProgramResult r = zr::RunProgramLimited(argv, fd, limits);
  bool closed = close(fd) == 0;
  switch (r.end) {
    case zr::ProgramEnd::kExited:
      if (r.exit_status != 0) {
        return Fail(4, ext, argv[0] + " ended with status " + std::to_string(r.exit_status),
                    document);
      }
      return closed ? 0 : Fail(2, ext, "the output file cannot be written", document);
    case zr::ProgramEnd::kNotStarted:
      return Fail(7, ext, argv[0] + " cannot be started", document);
    case zr::ProgramEnd::kTimedOut:
      return Fail(5, ext,
                  argv[0] + " was stopped at the time limit of " +
                      std::to_string(limits.timeout_ms / 1000) + " s",
                  document);
    case zr::ProgramEnd::kOutputTooLong:
      return Fail(6, ext,
                  argv[0] + " was stopped at the output limit of " +
                      std::to_string(limits.max_output >> 20) + " MB",
                  document);
    case zr::ProgramEnd::kWriteFailed:
      break;
  }
  return Fail(2, ext, "the output file cannot be written", document);
}

}  // namespace
}  // namespace zr::textwrap

extern "C" __attribute__((visibility("default"))) int fltrmain_v2(int /*reserved*/,
                                                                  const char* document,
                                                                  const char* output,
                                                                  const char* const* params) {
  return zr::textwrap::TextwrapGuardedConvert<zr::textwrap::Convert>(document, output, params);
}
