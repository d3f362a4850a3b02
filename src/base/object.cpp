#include "base/object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace ephgate {

std::string DemangleTypeName(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

// The texts are appended rather than built as "literal" + temporary, on which
// GCC 12 at -O3 gives a false -Wrestrict warning.
std::string Object::TypeName() const {
  std::string s(1, '*');
  s += DemangleTypeName(typeid(*this).name());
  return s;
}

std::string Object::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  std::string s(1, '&');
  s += DemangleTypeName(typeid(*this).name());
  s += '{';
  s += buf;
  s += '}';
  return s;
}

}  // namespace ephgate
