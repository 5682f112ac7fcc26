// zrtext: prints the text of a document file as the engine's readers extract it.
//
//   zrtext FILE
//
// The mail module runs it for PDF attachments: as a child process with limits, a hostile file
// can neither crash the server nor take its memory. It also shows what a collection indexes of a
// file. The format comes from the file's first bytes, helped by its extension. Exit status 0 with
// the text on standard output (PDF pages separated by form feeds); 1 with the reason on standard
// error when the file cannot be read; 2 for wrong arguments. Installed beside libzrengine.so.
#include <cstdio>
#include <string>

#include "readers.h"

namespace zr {
namespace {

int TextMain(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: zrtext FILE\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  engine::Extracted x;
  std::string why;
  engine::ReadStatus st =
      engine::ReadDocument(path, engine::ExtensionOf(path), engine::DefaultLimits(), &x, &why);
  if (st != engine::ReadStatus::kOk) {
    std::fprintf(stderr, "zrtext: %s: %s\n", path.c_str(), why.empty() ? "not read" : why.c_str());
    return 1;
  }
  if (std::fwrite(x.text.data(), 1, x.text.size(), stdout) != x.text.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zrtext: cannot write the text of %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::TextMain(argc, argv); }
