#pragma once
// Sets TZ for one test and puts the old value back, so that a test that needs
// a local zone gets it whatever zone the suite runs in.
#include <cstdlib>
#include <string>

namespace testutil {

class ScopedTZ {
 public:
  ScopedTZ() {
    const char* v = std::getenv("TZ");
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  explicit ScopedTZ(const std::string& tz) : ScopedTZ() { Set(tz); }
  ~ScopedTZ() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  void Set(const std::string& tz) { ::setenv("TZ", tz.c_str(), 1); }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testutil
