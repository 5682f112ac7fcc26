// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a style's filter plug-ins on one document (see vdk/vdk_filter.h).
#ifndef ZR_ENGINE_FILTER_CHAIN_H_
#define ZR_ENGINE_FILTER_CHAIN_H_

#include <string>
#include <vector>

#include "readers.h"
#include "style.h"

namespace zr::engine {

// Runs the filters in order on a token stream holding the file token of path. When text tokens
// come out, *out->text is their text and *took is true; when the file token comes out unchanged,
// *took is false and the caller reads the file itself. Returns kMalformed with a reason when a
// plug-in cannot be loaded or a filter fails.
[[nodiscard]] ReadStatus RunFilters(const std::vector<const FilterDef*>& filters,
                                    const std::string& path, Extracted* out, bool* took,
                                    std::string* why);

}  // namespace zr::engine

#endif  // ZR_ENGINE_FILTER_CHAIN_H_
