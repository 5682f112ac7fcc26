// SPDX-License-Identifier: GPL-3.0-or-later
// Live searches: the hook the commit path calls. Internal to libzrengine.
#ifndef ZR_ENGINE_LIVE_H_
#define ZR_ENGINE_LIVE_H_

#include <string>
#include <vector>

#include "internal.h"

namespace zr::engine {

// Called after documents with these keys were committed to db: matches them against the live
// searches watching db and queues notifications on their sessions. Never throws.
void NotifyCommitted(SharedDb& db, const std::vector<std::string>& keys);

// Looks for documents that were added to the collections of the session's live searches by
// other processes (by their new document numbers; replacements made elsewhere are not seen)
// and queues notifications for them. Returns true when it queued any. Never throws.
bool PollLive(VdkSession session);

}  // namespace zr::engine

#endif  // ZR_ENGINE_LIVE_H_
