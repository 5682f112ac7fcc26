// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/master_data.h"

#include "zrpages/doc.h"

namespace zr {

// Builds the data that template pages are generated from. Create must run before DefineSymbol,
// which answers -1 while gd_ is null; a second Create replaces gd_ and drops the symbols defined
// so far.
int TemplateMasterData::Create(const std::string& template_folder, int max_loop, int max_subst) {
  gd_ = tmpl::GlobalDataInit(nullptr);
  gd_->templateBox = template_folder;
  gd_->maxLoop = max_loop;
  gd_->maxSubst = max_subst;
  CZRServerDoc::InstallHooks(gd_.get());
  return 0;
}

int TemplateMasterData::DefineSymbol(const std::string& name, const std::string& value,
                                     bool constant) {
  if (!gd_) return -1;
  return tmpl::TabSymbAdd(gd_.get(), name, value, constant ? 1 : 0) < 0 ? -1 : 0;
}

}  // namespace zr
