#pragma once
// Start-up of the plugin framework from the command line: the listen address
// of the control service ("cmd-addr") and the plugin list file
// ("config-file", or a lone argument), the plugin list file itself, the
// file-name placeholders of configuration texts, and the build time and
// application id shown on status pages.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ephgate::plugin {

// The build time ("2020-12-23_11:32:01" until the application sets its own).
std::string GetBuildTime();
void SetBuildTime(std::string t);
// The build time as a function value (what "$buildtime$" reads).
const std::function<std::string()>& BuildTimeFunc();
// The application id; empty unless set.
std::string GetAppUUID();
// The last element of the program path ("/" and "\" both separate), with its
// extension; taken at package start.
const std::string& AppName();
// The program's directory, absolute; taken at package start.
const std::string& AppRoot();

// The command line the framework reads (the program path first): the
// process's own unless ConfigPlgCommandLine replaced it.
std::vector<std::string> PlgCommandLine();
void ConfigPlgCommandLine(std::vector<std::string> argv);

// Text options of the application, defined (their values unused) in every
// parse of this file besides the framework's own, so that an application
// option written before "cmd-addr" or "config-file" does not end the parse
// with its value. Set once at start, before StartupDefaultPlgByArgs.
void AddStartupTextOptions(const std::vector<std::string>& names);

// What the start-up code reads from a command line (the program path first).
struct StartupArgs {
  std::string cmdAddr;
  std::string configFile;
  std::string cmdTokenFile;  // the operator token of the control paths: a file
  std::string cmdToken;      // or the text itself (visible in the process list)
};
// The options "cmd-addr", "config-file", "cmd-token-file" and "cmd-token" in the tolerant mode of
// utils::TryFlagParseArgs; a lone non-empty argument that does not begin with
// "-" is the list file when "config-file" gave none.
StartupArgs ParseStartupArgs(const std::vector<std::string>& argv);
// The option "config-file" alone, as the list-loader plugin reads it.
std::string ParseLoaderConfigFile(const std::vector<std::string>& argv);

// The built-in entry of the control plugin; "$cmd-addr$" stands for the address.
extern const std::string_view PlgCtrlEntryTemplate;
// The entry text for an address (inserted JSON-escaped).
std::string PlgCtrlEntryText(std::string_view addr);

// Reads PlgCommandLine: sets the control paths' operator token
// (ConfigCtrlAccess); with an address registers "startup.cmd-addr" and
// applies the control entry (a failure is logged as a "STATE" warning); with
// a list file registers "startup.config-file" and loads it.
void StartupDefaultPlgByArgs();
// The same over the given command line.
void StartupDefaultPlgByArgsEx(const std::vector<std::string>& argv);

// Loads a plugin list file: an array of entries or an object whose "list"
// holds one. "没有指定配置文件" for an empty path; a file that cannot be read
// or parsed logs "config file(%s) parse err:%s" and returns the error; an
// object without "list" gives "无法找到列表". A file (by canonical path) that
// is being loaded already, on any task, is refused with
// "配置文件(%s)正在加载, 忽略重复加载".
Error CheckReloadPlgFormFile(const std::string& path);
// Loads the start-up list file again: "startup.config-file", else a lone
// command-line argument naming an existing file; "没有指定配置文件" when neither.
Error CheckReloadPlugFromJSONFile();
// The text of the factory variable "startup.config-file", "" when absent.
std::string GetStartupConfigFile();
// Registers the factory variable name with a function returning text.
void RegisterStartupVar(const std::string& name, std::string text);

// "$appuuid$", "$approot$", "$appname$", "$configfile$", "$cmd-addr$",
// "$buildtime$", then the date and time fields of utils::ParseTimeFmt with
// the current local time; every occurrence is replaced.
std::string ReplacePlaceholderForFileName(std::string_view text);

}  // namespace ephgate::plugin
