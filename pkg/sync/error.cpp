#include "pkg/sync/error.h"

#include <utility>

namespace syncer {

Error::Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

Error Error::Wrap(std::string_view context) const {
  std::string t(context);
  t += ": ";
  t += *text_;
  return Error(std::move(t));
}

const Error& NotSupported() {
  static const Error e("not suported");
  return e;
}

const Error& NotImplemented() {
  static const Error e("not implemented");
  return e;
}

}  // namespace syncer
