// SPDX-License-Identifier: GPL-3.0-or-later
// Small mail fixtures written by the tests: messages, maildirs, mbox files, zip data.
#ifndef MAILBRIDGE_TESTS_FIXTURES_H_
#define MAILBRIDGE_TESTS_FIXTURES_H_

#include <string>
#include <utility>
#include <vector>

namespace zr::test {

// A plain message. Empty message_id: no Message-ID header.
std::string Mail(const std::string& subject, const std::string& from, const std::string& body,
                 const std::string& message_id = "",
                 const std::string& date = "Tue, 05 Mar 2002 14:07:09 +0000");

struct Attachment {
  std::string name;
  std::string type;  // e.g. "text/plain", "application/zip"
  std::string data;  // sent base64-encoded
};

// A multipart/mixed message with a text/plain body and attachments.
std::string MailWithAttachments(const std::string& subject, const std::string& body,
                                const std::vector<Attachment>& attachments,
                                const std::string& message_id = "");

// Zip archive bytes holding the named members.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members);

std::string Base64(const std::string& data);

// An mbox line for each message: "From sender date" then the message, then a blank line.
std::string Mbox(const std::vector<std::string>& messages);

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
// Creates dir/cur, dir/new and dir/tmp (and dir).
void MakeMaildir(const std::string& dir);

}  // namespace zr::test

#endif  // MAILBRIDGE_TESTS_FIXTURES_H_
