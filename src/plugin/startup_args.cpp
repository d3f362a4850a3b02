#include "plugin/startup_args.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "plugin/ctrl_gate.h"
#include "plugin/plugin_lists.h"
#include "utils/convert.h"
#include "utils/escape.h"
#include "utils/file_path.h"
#include "utils/flag_set.h"
#include "utils/obj_factory.h"
#include "utils/program_path.h"
#include "utils/service_files.h"
#include "utils/text.h"
#include "utils/time_text.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

namespace {

struct startupState {
  std::mutex mu;
  std::string buildTime = "2020-12-23_11:32:01";
  std::string appUUID;
  bool argvSet = false;
  std::vector<std::string> argv;
  // Canonical paths of the list files being loaded.
  std::set<std::string> loading;
  // Options of the application every parse defines.
  std::vector<std::string> appOptions;
};

startupState& state() {
  static NoDestructor<startupState> s;
  return *s;
}

std::string factoryVarText(const std::string& name) {
  auto [found, v] = utils::InvokeFactoryVarFunc(name, Any(), AnyList{});
  return found ? utils::GetStrValue(v, "") : std::string();
}

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? path : p.string();
}

// Marks a list file as being loaded for the life of the guard.
class loadingGuard {
 public:
  explicit loadingGuard(std::string key) : key_(std::move(key)) {
    std::lock_guard lk(state().mu);
    owned_ = state().loading.insert(key_).second;
  }
  ~loadingGuard() {
    if (!owned_) return;
    std::lock_guard lk(state().mu);
    state().loading.erase(key_);
  }
  bool owned() const { return owned_; }

 private:
  std::string key_;
  bool owned_ = false;
};

std::vector<std::string> afterProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

// Defines the application's options on fs; their values go to sink.
void defineAppOptions(utils::FlagSet& fs, std::vector<std::string>& sink) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(state().mu);
    names = state().appOptions;
  }
  sink.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) fs.StringVar(&sink[i], names[i], "", "");
}

}  // namespace

std::string GetBuildTime() {
  std::lock_guard lk(state().mu);
  return state().buildTime;
}

void SetBuildTime(std::string t) {
  std::lock_guard lk(state().mu);
  state().buildTime = std::move(t);
}

const std::function<std::string()>& BuildTimeFunc() {
  static const std::function<std::string()>* f = new std::function<std::string()>([] { return GetBuildTime(); });
  return *f;
}

std::string GetAppUUID() {
  std::lock_guard lk(state().mu);
  return state().appUUID;
}

const std::string& AppName() {
  static const NoDestructor<std::string> s(utils::GetExecuteFileName());
  return *s;
}

const std::string& AppRoot() {
  static const NoDestructor<std::string> s(utils::GetExecuteFileDirectory());
  return *s;
}

std::vector<std::string> PlgCommandLine() {
  {
    std::lock_guard lk(state().mu);
    if (state().argvSet) return state().argv;
  }
  return utils::ProgramArgs();
}

void ConfigPlgCommandLine(std::vector<std::string> argv) {
  std::lock_guard lk(state().mu);
  state().argv = std::move(argv);
  state().argvSet = true;
}

void AddStartupTextOptions(const std::vector<std::string>& names) {
  std::lock_guard lk(state().mu);
  for (const auto& n : names) {
    if (n.empty() || n == "cmd-addr" || n == "config-file") continue;
    if (std::find(state().appOptions.begin(), state().appOptions.end(), n) == state().appOptions.end())
      state().appOptions.push_back(n);
  }
}

StartupArgs ParseStartupArgs(const std::vector<std::string>& argv) {
  StartupArgs out;
  std::vector<std::string> appValues;
  utils::TryFlagParseArgs(afterProgram(argv), [&](utils::FlagSet& fs) {
    fs.StringVar(&out.cmdAddr, "cmd-addr", "", "");
    fs.StringVar(&out.configFile, "config-file", "", "");
    fs.StringVar(&out.cmdTokenFile, "cmd-token-file", "", "cmd-token-file=/etc/ephgate/cmd-token");
    fs.StringVar(&out.cmdToken, "cmd-token", "", "cmd-token=<operator token>");
    defineAppOptions(fs, appValues);
  });
  if (out.configFile.empty() && argv.size() == 2 && !argv[1].empty() && argv[1][0] != '-') {
    out.configFile = argv[1];
  }
  return out;
}

std::string ParseLoaderConfigFile(const std::vector<std::string>& argv) {
  std::string path;
  std::vector<std::string> appValues;
  utils::TryFlagParseArgs(afterProgram(argv), [&](utils::FlagSet& fs) {
    fs.StringVar(&path, "config-file", "", "config-file=app.config.json");
    defineAppOptions(fs, appValues);
  });
  return path;
}

const std::string_view PlgCtrlEntryTemplate =
    R"({"id": "net.http.plgctrl", "type": "net.http.plgctrl", "conf": {"addr": "$cmd-addr$", "caption": "插件框架控制"}})";

std::string PlgCtrlEntryText(std::string_view addr) {
  return utils::ReplaceAll(PlgCtrlEntryTemplate, "$cmd-addr$", utils::EscapeJsonStrSimple(addr));
}

void RegisterStartupVar(const std::string& name, std::string text) {
  utils::RegisterFactoryVarFunc(name, [text = std::move(text)](const Any&, const AnyList&) { return Any(text); });
}

void StartupDefaultPlgByArgs() { StartupDefaultPlgByArgsEx(PlgCommandLine()); }

void StartupDefaultPlgByArgsEx(const std::vector<std::string>& argv) {
  StartupArgs args = ParseStartupArgs(argv);
  ConfigCtrlAccess(CtrlAccessSettingsFromArgs(argv));
  if (!args.cmdAddr.empty()) {
    RegisterStartupVar("startup.cmd-addr", args.cmdAddr);
    PlgResult r = PlgCheckReloadFromJSONStr(PlgCtrlEntryText(args.cmdAddr));
    if (r.err) {
      logging::DefaultILogger()->WarnTypef("STATE", "控制插件(%s)创建失败:%s", args.cmdAddr, r.err.Text());
    }
  }
  if (!args.configFile.empty()) {
    RegisterStartupVar("startup.config-file", args.configFile);
    (void)CheckReloadPlgFormFile(args.configFile);
  }
}

Error CheckReloadPlgFormFile(const std::string& path) {
  if (path.empty()) return Error::New("没有指定配置文件");
  utils::AddServiceReadFile(path);
  loadingGuard guard(canonicalPath(path));
  if (!guard.owned()) {
    std::string msg = Sprintf("配置文件(%s)正在加载, 忽略重复加载", path);
    logging::DefaultILogger()->WarnTypef("STATE", "%s", msg);
    return Error::New(msg);
  }
  auto [v, err] = value::NewSVFromFile(path);
  if (err) {
    logging::DefaultILogger()->WarnTypef("STATE", "config file(%s) parse err:%s", path, err.Text());
    return err;
  }
  if (v.IsArray()) return ReloadPlgFromJSON(v).err;
  value::SuperValue list = v.ValueByName("list");
  if (!list) return Error::New("无法找到列表");
  return ReloadPlgFromJSON(list).err;
}

Error CheckReloadPlugFromJSONFile() {
  std::string path = GetStartupConfigFile();
  if (path.empty()) {
    auto argv = PlgCommandLine();
    if (argv.size() == 2 && utils::FileIsExists(argv[1])) path = argv[1];
  }
  if (path.empty()) return Error::New("没有指定配置文件");
  return CheckReloadPlgFormFile(path);
}

std::string GetStartupConfigFile() { return factoryVarText("startup.config-file"); }

std::string ReplacePlaceholderForFileName(std::string_view text) {
  const std::string configfile = factoryVarText("startup.config-file");
  const std::string cmdaddr = factoryVarText("startup.cmd-addr");
  std::string s(text);
  s = utils::ReplaceAll(s, "$appuuid$", GetAppUUID());
  s = utils::ReplaceAll(s, "$approot$", AppRoot());
  s = utils::ReplaceAll(s, "$appname$", AppName());
  s = utils::ReplaceAll(s, "$configfile$", configfile);
  s = utils::ReplaceAll(s, "$cmd-addr$", cmdaddr);
  s = utils::ReplaceAll(s, "$buildtime$", GetBuildTime());
  return utils::ParseTimeFmt(s, Now());
}

}  // namespace ephgate::plugin
