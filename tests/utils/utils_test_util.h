// Helpers shared by the utils tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/panic.h"

namespace ephgate::utils::test {

// The panic text fn raises, or "" when it does not panic.
template <class F>
std::string PanicText(F fn) {
  try {
    fn();
  } catch (const PanicError& p) {
    return p.Value().Str();
  }
  return "";
}

// The integers of a list of values.
inline std::vector<int64_t> Ints(const AnyList& l) {
  std::vector<int64_t> out;
  for (const auto& v : l) out.push_back(v.Int());
  return out;
}

}  // namespace ephgate::utils::test
