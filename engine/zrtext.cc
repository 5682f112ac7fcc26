// SPDX-License-Identifier: GPL-3.0-or-later
// zrtext: prints the text of a document file as the engine's readers extract it.
//
//   zrtext FILE
//   zrtext --serve
//
// The mail module runs it for PDF attachments: as a child process with limits, a hostile file
// can neither crash the server nor take its memory. It also shows what a collection indexes of a
// file. The format comes from the file's first bytes, helped by its extension. Exit status 0 with
// the text on standard output (PDF pages separated by form feeds); 1 with the reason on standard
// error when the file cannot be read; 2 for wrong arguments. Installed beside libzrengine.so.
//
// With --serve it reads one file after another, so that a caller with many files pays the
// program's start once: each request on standard input is a line "LENGTH" and a path of LENGTH
// bytes; each answer on standard output a line "0 LENGTH" and the text, or "1 LENGTH" and the
// reason. It ends at the end of its input, or with status 1 when a request is malformed.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "readers.h"
#include "zrplatform/cli.h"

namespace zr {
namespace {

// The text of |path|, or false with the reason in |*text|.
bool FileText(const std::string& path, std::string* text) {
  engine::Extracted x;
  std::string why;
  engine::ReadStatus st =
      engine::ReadDocument(path, engine::ExtensionOf(path), engine::DefaultLimits(), &x, &why);
  if (st != engine::ReadStatus::kOk) {
    *text = why.empty() ? "not read" : why;
    return false;
  }
  *text = std::move(x.text);
  return true;
}

bool WriteOut(std::string_view data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
}

int Serve() {
  constexpr size_t kMaxPath = 65536;
  for (;;) {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n' && line.size() < 32)
      line += static_cast<char>(c);
    if (c == EOF && line.empty()) return 0;
    size_t length = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), length);
    if (c != '\n' || ec != std::errc() || end != line.data() + line.size() || length == 0 ||
        length > kMaxPath) {
      std::fputs("zrtext: malformed request\n", stderr);
      return 1;
    }
    std::string path(length, '\0');
    if (std::fread(path.data(), 1, length, stdin) != length) return 1;
    std::string text;
    bool ok = FileText(path, &text);
    if (!WriteOut((ok ? "0 " : "1 ") + std::to_string(text.size()) + "\n") || !WriteOut(text) ||
        std::fflush(stdout) != 0) {
      return 1;
    }
  }
}

constexpr char kUsage[] = "usage: zrtext FILE | zrtext --serve | zrtext --help | --version\n";

int TextMain(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return Serve();
  if (argc == 2) {
    if (int rc = zr::AnswerHelpOrVersion(argv[1], "zrtext", kUsage); rc >= 0) return rc;
  }
  // A file whose name starts with "--" is given as ./--NAME.
  if (argc != 2 || argv[1][0] == '\0' || std::string_view(argv[1]).starts_with("--")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string path = argv[1];
  std::string text;
  if (!FileText(path, &text)) {
    std::fprintf(stderr, "zrtext: %s: %s\n", path.c_str(), text.c_str());
    return 1;
  }
  if (!WriteOut(text) || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zrtext: cannot write the text of %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::TextMain(argc, argv); }
