#include "plugin/plg_file_loader.h"

#include "plugin/startup_args.h"

namespace ephgate::plugin {

Error PlgFileLoader::ReloadConf(const value::SuperValue&) {
  std::string path = ParseLoaderConfigFile(PlgCommandLine());
  if (path.empty()) return Error();
  (void)CheckReloadPlgFormFile(path);
  RegisterStartupVar("startup.config-file", path);
  return Error();
}

std::pair<ObjectRef, Error> CreatePlgFileLoaderFunc(const AnyList& args) {
  return {std::make_shared<PlgFileLoader>(PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugin
