#pragma once
// Start-up of the plugin framework, called once by the application before
// anything uses plugins (later calls do nothing). In order: the group of
// live plugins, the event centre (which makes DefaultWorkers), the change
// log; then the program name and directory, the warning list and the type
// "plg.fileloader".
namespace ephgate::plugin {

void StartPluginFramework();

}  // namespace ephgate::plugin
