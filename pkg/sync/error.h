// The error values of the synchronisation interfaces.
//
// An Error is a text with an identity: copies of one value are that value, so a caller can
// tell the shared refusals below from any other error that happens to read the same:
//
//   if (auto r = target.SetDevice(d); !r && r.error().is(syncer::NotSupported())) ...
//
// Wrapping makes a new value ("context: text"), which is no longer the one it wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/result/result.h"

namespace syncer {

class Error {
 public:
  explicit Error(std::string text);

  const std::string& text() const noexcept { return *text_; }
  // "context: text", a new value.
  Error Wrap(std::string_view context) const;
  // The same value: this one or a copy of it.
  bool Is(const Error& other) const noexcept { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// "not suported": what a store answers, unwrapped, for an operation it does not offer.
const Error& NotSupported();
// "not implemented": the same, for an operation an implementation has not been given yet.
const Error& NotImplemented();

// A value or the error in its place, which a caller cannot drop quietly.
template <class T>
using Result = result::Kept<T, Error>;
using Status = Result<void>;

// The failures an engine collected during a pass, as one error: each text followed by a line
// feed, in list order. None for an empty list.
Status ParseErrors(const std::vector<Error>& errors);

// A pass that ends early: the error that ended it, followed on the next lines by what it had
// collected until then (as ParseErrors writes them), so that no failure goes unreported.
Error EndedEarly(const Error& ending, const std::vector<Error>& collected);

// Rows of a source that could not be read join a pass's failures as a record it could not store
// does: each wrapped with `context` into `errors`, and counted in `failed`.
void TakeSkipped(const std::vector<Error>& skipped, std::string_view context, std::vector<Error>& errors,
                 std::size_t& failed);

// One answer of a list operation: the records and the number of records that match, and the
// source's rows that could not be read (each logged at Error, naming its key, and left out).
template <class M>
struct List {
  std::vector<M> data;
  std::int32_t total = 0;
  std::vector<Error> skipped;
};

}  // namespace syncer
