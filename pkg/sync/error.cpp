/*
 * Builds the shared error texts and joins the failures of a pass into one error, with one layout
 * for passes that finish and passes that end early.
 */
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

Status ParseErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  std::string t;
  for (const Error& e : errors) {
    t += e.text();
    t += '\n';
  }
  return std::unexpected(Error(std::move(t)));
}

void TakeSkipped(const std::vector<Error>& skipped, std::string_view context, std::vector<Error>& errors,
                 std::size_t& failed) {
  for (const Error& e : skipped) errors.push_back(e.Wrap(context));
  failed += skipped.size();
}

Error EndedEarly(const Error& ending, const std::vector<Error>& collected) {
  if (collected.empty()) return ending;
  // The early return above guarantees at least one collected failure, so ParseErrors holds an
  // error and error() may be read.
  return Error(ending.text() + "\n" + ParseErrors(collected).error().text());
}

const Error& NotSupported() {
  // One static value, because Is compares the shared text pointer and not the characters.
  static const Error e("not suported");
  return e;
}

const Error& NotImplemented() {
  static const Error e("not implemented");
  return e;
}

}  // namespace syncer
