#include "test_files.h"

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zrplatform/launcher.h"

namespace fs = std::filesystem;

namespace twtest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zrtextwrap_XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Xhtml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Chapter</title>"
         "<style>p { color: red }</style></head><body>" +
         body + "</body></html>\n";
}

namespace {

bool AddMember(zip_t* zip, const std::string& name, const std::string& data) {
  // libzip copies the buffer when the archive is written, so the data must outlive zip_close:
  // it is handed over as a malloc'ed copy that libzip frees.
  void* copy = malloc(data.size() + 1);
  if (copy == nullptr) return false;
  memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(zip, copy, data.size(), 1);
  if (src == nullptr) {
    free(copy);
    return false;
  }
  if (zip_file_add(zip, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(src);
    return false;
  }
  return true;
}

}  // namespace

bool MakeEpub(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& chapters, bool with_package) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip == nullptr) return false;
  bool ok = AddMember(zip, "mimetype", "application/epub+zip");
  if (with_package) {
    ok = ok && AddMember(zip, "META-INF/container.xml",
                         "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
                         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                         "<rootfile full-path=\"OEBPS/content.opf\" "
                         "media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
    std::string manifest, spine;
    for (size_t i = 0; i < chapters.size(); ++i) {
      std::string id = "c" + std::to_string(i);
      manifest += "<item id=\"" + id + "\" href=\"" + chapters[i].first +
                  "\" media-type=\"application/xhtml+xml\"/>";
      spine += "<itemref idref=\"" + id + "\"/>";
    }
    ok = ok && AddMember(zip, "OEBPS/content.opf",
                         "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                         "version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                         "<dc:title>Test book</dc:title></metadata><manifest>" +
                             manifest + "</manifest><spine>" + spine + "</spine></package>");
    for (size_t i = chapters.size(); ok && i-- > 0;) {
      ok = AddMember(zip, "OEBPS/" + chapters[i].first, chapters[i].second);
    }
  } else {
    for (size_t i = 0; ok && i < chapters.size(); ++i) {
      ok = AddMember(zip, "OEBPS/" + chapters[i].first, chapters[i].second);
    }
  }
  if (!ok) {
    zip_discard(zip);
    return false;
  }
  return zip_close(zip) == 0;
}

bool HaveDjvuTools() {
  return zr::FindProgram("cjb2") && zr::FindProgram("djvused") && zr::FindProgram("djvutxt");
}

bool MakeDjvu(const std::string& path, const std::vector<std::string>& words) {
  // An 8 x 8 page with a frame, so that the encoder has something to encode.
  std::string pbm = path + ".pbm";
  WriteFile(pbm,
            "P1\n8 8\n0 0 0 0 0 0 0 0\n0 1 1 1 1 1 1 0\n0 1 0 0 0 0 1 0\n0 1 0 0 0 0 1 0\n"
            "0 1 0 0 0 0 1 0\n0 1 0 0 0 0 1 0\n0 1 1 1 1 1 1 0\n0 0 0 0 0 0 0 0\n");
  std::string layer = "(page 0 0 8 8 (line 0 0 8 8";
  for (const std::string& w : words) layer += " (word 0 0 8 8 \"" + w + "\")";
  layer += "))\n";
  std::string text = path + ".txt";
  WriteFile(text, layer);
  std::string out;
  int status = -1;
  bool ok = zr::RunProgram({"cjb2", pbm, path}, 20000, 4096, &out, &status) == 0 && status == 0 &&
            zr::RunProgram({"djvused", path, "-e", "select 1; set-txt " + text, "-s"}, 20000, 4096,
                           &out, &status) == 0 &&
            status == 0;
  fs::remove(pbm);
  fs::remove(text);
  return ok;
}

}  // namespace twtest
