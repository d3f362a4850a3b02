#pragma once
// Error values: returned, never thrown. An empty Error means success.
#include <memory>
#include <string>
#include <string_view>

namespace ephgate {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new distinct error with the given text (compares equal only to its copies).
  static Error New(std::string text);

  // True when this holds an error.
  explicit operator bool() const { return p_ != nullptr; }
  bool IsNil() const { return p_ == nullptr; }
  // The error's text; empty for success. (C++ cannot name a member after its class,
  // so the text accessor is Text() and String().)
  const std::string& Text() const;
  const std::string& String() const { return Text(); }

  // Identity: two errors are equal when they come from the same New call (sentinels).
  bool operator==(const Error& o) const { return p_ == o.p_; }
  bool operator!=(const Error& o) const { return p_ != o.p_; }
  const void* Identity() const { return p_.get(); }

 private:
  struct Data {
    std::string text;
  };
  std::shared_ptr<const Data> p_;
};

// The shared end-of-stream sentinel, text "EOF". Sentinel errors like this
// one are never destroyed: a task still running while the process exits may
// hand one out after the static destructors ran.
extern const Error& ErrEOF;

}  // namespace ephgate
