#pragma once
// The network plugin types: their names in registration order, and the
// package start-up that registers them with the object factory and provides
// the factory variable "startup.cmd-addr" (empty until an address is known).
#include <string>
#include <string_view>
#include <vector>

#include "utils/obj_factory.h"

namespace ephgate::plugins {

struct NetPluginType {
  std::string_view name;
  // Null while the type is not part of the build yet: its name is then not
  // registered, so an entry naming it fails as unregistered.
  utils::t_createfun create;
};

// The thirteen network types, in registration order.
const std::vector<NetPluginType>& NetPluginTypes();

// Registers every built type of NetPluginTypes, in order, then
// "startup.cmd-addr" with the empty text. Once; the plugin framework is
// started first.
void StartNetPlugins();

}  // namespace ephgate::plugins
