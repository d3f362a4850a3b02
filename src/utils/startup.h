#pragma once
// Values the foundation package sets up once at process start and only reads
// afterwards, and the registry of native types.
//
// Each value is made on its first use (a function-local static), so it is ready
// whatever order static constructors run in; the package also makes them all,
// in the order below, while the process starts (InitStartupValues), so that
// AppStartTime is the start time and CurrentDirectory is resolved against the
// working directory the process started in.
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/any.h"
#include "base/time.h"

namespace ephgate::utils {

// The local time when the package started.
const Time& AppStartTime();

// Three bytes that tell this machine: the first three bytes of the MD5 digest of
// the host name, or random bytes when the host name cannot be read.
using MachineIdBytes = std::array<uint8_t, 3>;
const MachineIdBytes& MachineId();
// Reads the machine id afresh. Panics with "cannot get hostname: %v; %v" when
// neither the host name nor the random source can be read.
MachineIdBytes readMachineId();
// The first three bytes of the MD5 digest of a host name.
MachineIdBytes MachineIdOfHost(std::string_view hostname);

// A span of 0.
inline constexpr Duration ZeroDuration{};

// "/bin/bash" when that file exists, else "/bin/sh".
const std::string& ShellPath();
// The path separator, "/".
inline constexpr std::string_view PathSeparator = "/";
// The directory of panic dumps: "log" followed by PathSeparator.
const std::string& LogDir();
// The executable's absolute directory (GetCurrentDirectory).
const std::string& CurrentDirectory();

// A registry of native types by name: each name keeps a sample value, whose
// kind and type name describe the type. Safe for concurrent callers.
class TypeFactory {
 public:
  // Registers (or replaces) the sample value under the name.
  void Register(const std::string& name, Any sample);
  // The sample registered under the name, and whether there is one.
  std::pair<Any, bool> Lookup(const std::string& name) const;
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Any> typeMap;
};

// A type registry with an empty typeMap.
std::shared_ptr<TypeFactory> NewTypeFactory();
// The process-wide type registry made at start.
TypeFactory& DefaultTypeFactory();

// Makes every start-up value above, in order. Runs during static
// initialisation; calling it again does nothing.
void InitStartupValues();

}  // namespace ephgate::utils
