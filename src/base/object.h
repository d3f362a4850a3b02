#pragma once
// The root of everything handled by reference (plugins, connections, clients).
// References are std::shared_ptr<Object>; capabilities are abstract classes
// found with dynamic_cast. Back-references are std::weak_ptr.
#include <memory>
#include <string>

namespace ephgate {

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  // Text form used by %v and %s; by default the type name and the address.
  virtual std::string String() const;
  // Type name used by %T; by default the demangled C++ type name.
  virtual std::string TypeName() const;
};
using ObjectRef = std::shared_ptr<Object>;
using WeakObjectRef = std::weak_ptr<Object>;

// Demangled name of a C++ type_info.
std::string DemangleTypeName(const char* mangled);

}  // namespace ephgate
