// The master template context of the application, made through the template engine: the
// adapter that LoadSettings fills (MasterDataHost) and that the page service copies from.
#pragma once

#include <memory>
#include <string>

#include "zrapp/app.h"
#include "zrtemplate/kol.h"

namespace zr {

class TemplateMasterData : public MasterDataHost {
 public:
  int Create(const std::string& template_folder, int max_loop, int max_subst) override;
  int DefineSymbol(const std::string& name, const std::string& value, bool constant) override;
  // The context, or null before Create.
  GlobalData* context() const { return gd_.get(); }

 private:
  std::unique_ptr<GlobalData> gd_;
};

}  // namespace zr
