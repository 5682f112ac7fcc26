// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_files.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "make_pdf.h"
#include "zrplatform/launcher.h"

namespace fs = std::filesystem;

namespace zr::test {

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

namespace {

std::string Md5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Rc4(const std::string& key, const std::string& data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace

std::string MakeEncryptedPdf(const std::string& text, const std::string& user_password) {
  // Revision 2 of the standard security handler: the padding, the owner entry (O), the file
  // key and the user entry (U), then each object's strings and streams under its own key.
  static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41,
                                         0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
                                         0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80,
                                         0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
  auto padded = [&](const std::string& password) {
    std::string p = password.substr(0, 32);
    return p + std::string(reinterpret_cast<const char*>(kPad), 32 - p.size());
  };
  const std::string id = "0123456789abcdef";
  const int32_t permissions = -44;
  std::string o = Rc4(Md5(padded("owner")).substr(0, 5), padded(user_password));
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<char>((static_cast<uint32_t>(permissions) >> (8 * i)) & 255);
  std::string key = Md5(padded(user_password) + o + p + id).substr(0, 5);
  std::string u = Rc4(key, std::string(reinterpret_cast<const char*>(kPad), 32));
  auto object_key = [&](int num) {
    std::string k = key;
    k += static_cast<char>(num & 255);
    k += static_cast<char>((num >> 8) & 255);
    k += static_cast<char>((num >> 16) & 255);
    k += std::string(2, '\0');
    return Md5(k).substr(0, 10);
  };
  std::string content = Rc4(object_key(4), "BT /F1 18 Tf 72 700 Td (" + text + ") Tj ET");
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Filter /Standard /V 1 /R 2 /O <" + Hex(o) + "> /U <" + Hex(u) + "> /P " +
          std::to_string(permissions) + " >>"};
  return AssemblePdf(objs, "/Encrypt 6 0 R /ID [<" + Hex(id) + "> <" + Hex(id) + ">]");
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

}  // namespace zr::test
