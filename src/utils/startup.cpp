#include "utils/startup.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "base/format.h"
#include "base/io.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "utils/file_path.h"
#include "utils/random.h"

namespace ephgate::utils {
namespace {

std::pair<std::string, Error> hostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {{}, PathError("hostname", "", errno)};
  return {std::string(buf), Error()};
}

}  // namespace

MachineIdBytes MachineIdOfHost(std::string_view hostname) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  MachineIdBytes id{};
  if (EVP_Digest(hostname.data(), hostname.size(), md, &len, EVP_md5(), nullptr) == 1 && len >= id.size()) {
    for (size_t i = 0; i < id.size(); i++) id[i] = md[i];
  }
  return id;
}

MachineIdBytes readMachineId() {
  auto [host, herr] = hostName();
  if (!herr) return MachineIdOfHost(host);
  MachineIdBytes id{};
  Error rerr = SystemRandomBytes(id.data(), id.size());
  if (rerr) Panic(Sprintf("cannot get hostname: %v; %v", herr, rerr));
  return id;
}

// The process-wide values below are never destroyed: tasks still read them
// while the process exits.
const Time& AppStartTime() {
  static const NoDestructor<Time> t(Now());
  return *t;
}

const MachineIdBytes& MachineId() {
  static const MachineIdBytes id = readMachineId();
  return id;
}

const std::string& ShellPath() {
  static const NoDestructor<std::string> p(FileIsExists("/bin/bash") ? "/bin/bash" : "/bin/sh");
  return *p;
}

const std::string& LogDir() {
  static const NoDestructor<std::string> d("log" + std::string(PathSeparator));
  return *d;
}

const std::string& CurrentDirectory() {
  static const NoDestructor<std::string> d(GetCurrentDirectory());
  return *d;
}

// ---- TypeFactory ----

void TypeFactory::Register(const std::string& name, Any sample) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  typeMap[name] = std::move(sample);
}

std::pair<Any, bool> TypeFactory::Lookup(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = typeMap.find(name);
  if (it == typeMap.end()) return {Any(), false};
  return {it->second, true};
}

size_t TypeFactory::Len() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return typeMap.size();
}

std::shared_ptr<TypeFactory> NewTypeFactory() { return std::make_shared<TypeFactory>(); }

TypeFactory& DefaultTypeFactory() {
  // Never destroyed, so tasks still running at exit can use it.
  static NoDestructor<TypeFactory> f;
  return *f;
}

void InitStartupValues() {
  static std::once_flag once;
  std::call_once(once, [] {
    AppStartTime();
    MachineId();
    DefaultTypeFactory();
    ShellPath();
    LogDir();
    CurrentDirectory();
  });
}

namespace {
[[maybe_unused]] const bool kStartupValuesMade = (InitStartupValues(), true);
}  // namespace

}  // namespace ephgate::utils
