// SPDX-License-Identifier: GPL-3.0-or-later
// The master template context of the application, made through the template engine: the
// adapter that LoadSettings fills (MasterDataHost) and that the page service copies from.
//
// Ownership: the object owns the context; every page request object takes a copy of it
// (GlobalDataInit) when it is made, so the master must outlive the page service.
// Threads: Create and DefineSymbol run while the settings load, before any page is served; from
// then on the context is only read (copied), from any thread.
// Errors: Create returns 0 (the context cannot fail to be made here); DefineSymbol returns -1
// before Create or when the template engine refuses the symbol, else 0.
#ifndef ZRPAGES_MASTER_DATA_H_
#define ZRPAGES_MASTER_DATA_H_

#include <memory>
#include <string>

#include "zrapp/app.h"
#include "zrtemplate/template.h"

namespace zr {

class TemplateMasterData : public MasterDataHost {
 public:
  int Create(const std::string& template_folder, int max_loop, int max_subst) override;
  int DefineSymbol(const std::string& name, const std::string& value, bool constant) override;
  // The context, or null before Create.
  tmpl::GlobalData* context() const { return gd_.get(); }

 private:
  std::unique_ptr<tmpl::GlobalData> gd_;
};

}  // namespace zr

#endif  // ZRPAGES_MASTER_DATA_H_
