#pragma once
// "plg.fileloader": a plugin whose every configuration loads the plugin list
// file named by the command-line option "config-file" (again).
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "plugin/plg_base.h"

namespace ephgate::plugin {

class PlgFileLoader : public PlgBase, public IReloadConf {
 public:
  explicit PlgFileLoader(std::string id) : PlgBase(std::move(id)) { CheckDNA(); }
  // The configuration is not read. Always no error.
  Error ReloadConf(const value::SuperValue& conf) override;
};

// Constructor of "plg.fileloader"; never fails.
std::pair<ObjectRef, Error> CreatePlgFileLoaderFunc(const AnyList& args);

}  // namespace ephgate::plugin
