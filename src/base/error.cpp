#include "base/error.h"

namespace ephgate {

Error Error::New(std::string text) {
  Error e;
  e.p_ = std::make_shared<const Data>(Data{std::move(text)});
  return e;
}

const std::string& Error::Text() const {
  static const std::string empty;
  return p_ ? p_->text : empty;
}

const Error ErrEOF = Error::New("EOF");

}  // namespace ephgate
