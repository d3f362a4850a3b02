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

std::string Object::TypeName() const { return "*" + DemangleTypeName(typeid(*this).name()); }

std::string Object::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "&" + DemangleTypeName(typeid(*this).name()) + "{" + buf + "}";
}

}  // namespace ephgate
