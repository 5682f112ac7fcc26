// Live searches: the hook the commit path calls. Internal to libzrengine.
#ifndef ZR_ENGINE_LIVE_H_
#define ZR_ENGINE_LIVE_H_

#include <string>
#include <vector>

#include "internal.h"

namespace zrengine {

// Called after documents with these keys were committed to db: matches them against the live
// searches watching db and queues notifications on their sessions. Never throws.
void NotifyCommitted(SharedDb& db, const std::vector<std::string>& keys);

}  // namespace zrengine

#endif  // ZR_ENGINE_LIVE_H_
