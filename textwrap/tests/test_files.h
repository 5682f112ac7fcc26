// SPDX-License-Identifier: GPL-3.0-or-later
// Files for the textwrap tests, made in a temporary folder: EPUB books (libzip) and DjVu pages
// with a text layer (djvulibre's tools).
#ifndef TEXTWRAP_TESTS_TEST_FILES_H_
#define TEXTWRAP_TESTS_TEST_FILES_H_

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zrtest/files.h"

namespace zr::test {

// An XHTML content document whose body is body (markup).
std::string Xhtml(const std::string& body);

// Writes an EPUB to path: the mimetype member, META-INF/container.xml naming OEBPS/content.opf,
// and the chapters (member name below OEBPS/, XHTML) in the package's spine in the order given,
// stored in the archive in the reverse order. Without a package, only the mimetype and the
// chapters are stored, in the order given. False when the archive cannot be written.
bool MakeEpub(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& chapters,
              bool with_package = true);

// A one-page PDF showing text, encrypted with the standard security handler (RC4, 40-bit key)
// for user_password; with an empty user password any reader opens it without asking.
std::string MakeEncryptedPdf(const std::string& text, const std::string& user_password);

// Whether cjb2, djvused and djvutxt are installed (Debian package djvulibre-bin).
bool HaveDjvuTools();
// Writes a one-page DjVu document whose hidden text layer holds words. False on failure.
bool MakeDjvu(const std::string& path, const std::vector<std::string>& words);

}  // namespace zr::test

#endif  // TEXTWRAP_TESTS_TEST_FILES_H_
