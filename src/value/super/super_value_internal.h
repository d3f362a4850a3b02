#pragma once
// Internal helpers of the SuperValue sources.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/tree/tq_value.h"

namespace ephgate::value::svdetail {

// The keys of a dotted path (views into the path text): split at every '.',
// empty keys kept, so the empty path is one empty key.
class PathKeys {
 public:
  explicit PathKeys(std::string_view path) {
    size_t n = 1;
    for (char ch : path) n += ch == '.';
    std::string_view* d = inline_;
    if (n > kInline) {
      more_.resize(n);
      d = more_.data();
    }
    size_t i = 0, start = 0;
    for (size_t p = 0; p < path.size(); ++p) {
      if (path[p] == '.') {
        d[i++] = path.substr(start, p - start);
        start = p + 1;
      }
    }
    d[i++] = path.substr(start);
    d_ = d;
    n_ = i;
  }
  PathKeys(const PathKeys&) = delete;
  PathKeys& operator=(const PathKeys&) = delete;
  KeyList keys() const { return KeyList(std::span<const std::string_view>(d_, n_)); }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kInline = 8;
  std::string_view inline_[kInline];
  std::vector<std::string_view> more_;
  const std::string_view* d_ = nullptr;
  size_t n_ = 0;
};

// A text node, plain or still escaped.
inline bool isText(const TqValue* n) { return n && (n->Type() == TypeString || n->Type() == TypeRawString); }
// The text of a text node (unescaping it in place when still escaped).
inline std::string textOf(const TqValue* n) { return std::string(n->StrView()); }

}  // namespace ephgate::value::svdetail
