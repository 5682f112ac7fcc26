// SPDX-License-Identifier: GPL-3.0-or-later
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zr::test {

// Lines end in a bare LF and the blank line after Content-Type ends the headers. An empty date
// leaves the Date header out, just as an empty message_id does for its own.
std::string Mail(const std::string& subject, const std::string& from, const std::string& body,
                 const std::string& message_id, const std::string& date) {
  std::string m = "From: " + from + "\nTo: me@example.org\nSubject: " + subject + "\n";
  if (!date.empty()) m += "Date: " + date + "\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\n";
  m += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
  return m;
}

std::string Base64(const std::string& data) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string text;
  // A line break follows each 76th character: after index 75, 151 and so on. 57 bytes encode to
  // exactly 76 characters, so that text ends in a line break.
  for (size_t i = 0; encoded[i] != '\0'; ++i) {
    text.push_back(encoded[i]);
    if (i % 76 == 75) text.push_back('\n');
  }
  g_free(encoded);
  return text;
}

std::string MailWithAttachments(const std::string& subject, const std::string& body,
                                const std::vector<Attachment>& attachments,
                                const std::string& message_id) {
  std::string m = "From: Ann Example <ann@example.org>\nSubject: " + subject +
                  "\nDate: Thu, 31 Dec 2001 23:59:59 +0000\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\n";
  m += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XyZ\"\n\n--XyZ\n"
       "Content-Type: text/plain; charset=utf-8\n\n" +
       body + "\n";
  // Names go into the quoted parameters unescaped, so a name must not hold a double quote. The
  // order given here is the attachments' order in the message, which their numbers follow.
  for (const Attachment& a : attachments) {
    m += "--XyZ\nContent-Type: " + a.type + "; name=\"" + a.name +
         "\"\nContent-Disposition: attachment; filename=\"" + a.name +
         "\"\nContent-Transfer-Encoding: base64\n\n" + Base64(a.data) + "\n";
  }
  m += "--XyZ--\n";
  return m;
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  // The output buffer is fixed at 1 MiB, so the finished archive has to fit in it.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Closing writes the zip's central directory, so used is final only after archive_write_close
  // and the cut to size must come last.
  out.resize(used);
  return out;
}

std::string Mbox(const std::vector<std::string>& messages) {
  std::string box;
  for (const std::string& m : messages) {
    // The added line break makes the blank separator line only when the message itself ends in
    // one, as those of Mail do. The fixed date serves as the delivery time of messages without a
    // Date header.
    box += "From sender@example.org Tue Mar  5 14:07:09 2002\n" + m + "\n";
  }
  return box;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // An existing file is replaced. The temporary stream is destroyed at the end of the statement,
  // so the data is flushed and the file closed before a test goes on to rename or index it.
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeMaildir(const std::string& dir) {
  for (const char* sub : {"cur", "new", "tmp"}) {
    std::filesystem::create_directories(dir + "/" + sub);
  }
}

}  // namespace zr::test
