#include "base/error.h"
#include "base/no_destructor.h"

namespace ephgate {

Error Error::New(std::string text) {
  Error e;
  e.p_ = std::make_shared<const Data>(Data{std::move(text)});
  return e;
}

const std::string& Error::Text() const {
  static const NoDestructor<std::string> empty;  // errors are read on every thread, also at exit
  return p_ ? p_->text : *empty;
}

// Never destroyed: readers on other threads may still hand it out while the
// process runs its exit handlers.
const NoDestructor<Error> errEOFKept(Error::New("EOF"));
const Error& ErrEOF = *errEOFKept;

}  // namespace ephgate
