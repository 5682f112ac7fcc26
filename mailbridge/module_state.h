// SPDX-License-Identifier: GPL-3.0-or-later
// What the gateway driver needs of the module's state: the store and the client name of the
// current profile. Safe to call from any thread.
#ifndef MAILBRIDGE_MODULE_STATE_H_
#define MAILBRIDGE_MODULE_STATE_H_

#include <memory>
#include <string>

#include "store.h"

namespace zr::mailbridge {

struct MailSnapshot {
  std::shared_ptr<MailStore> store;  // null when no store opened (or before Init, after Shutdown)
  std::string client = "Maildir";
};

MailSnapshot CurrentMail();

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_MODULE_STATE_H_
