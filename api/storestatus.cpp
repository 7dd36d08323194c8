/*
 * Turns a datastore error into the gRPC status and message a client receives. The error's kind
 * picks a code and a headline, and the text of the call is then returned alone, put after the
 * headline or dropped. ExplainStoreFailure applies the same rules to an answer already made, using
 * the fault noted for the current call, and NoteLeaseHolder uses them when the store gives no
 * holder.
 */
#include "api/storestatus.h"

#include <string>

#include "datastore/bound.h"
#include "datastore/store.h"

namespace api {

namespace {

struct Cause {
  grpc::StatusCode code;
  std::string headline;
};

Cause CauseOf(const datastore::Error& e) {
  using datastore::ErrorKind;
  switch (e.kind) {
    case ErrorKind::Connection: return {grpc::StatusCode::UNAVAILABLE, std::string(datastore::kUnreachable)};
    case ErrorKind::Full: return {grpc::StatusCode::UNAVAILABLE, std::string(datastore::kFull)};
    case ErrorKind::Busy: return {grpc::StatusCode::UNAVAILABLE, std::string(datastore::kTryAgain)};
    case ErrorKind::Unanswered: return {grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kNoAnswer)};
    case ErrorKind::Unsure:
      return {grpc::StatusCode::DEADLINE_EXCEEDED,
              std::string(datastore::kUnreachable) + ": " + std::string(datastore::kMayBeStored)};
    // INTERNAL with an empty headline marks a kind that has no cause to tell; StoreStatus tests
    // the code before it uses the headline.
    default: return {grpc::StatusCode::INTERNAL, {}};
  }
}

}  // namespace

grpc::Status StoreStatus(const datastore::Error& error, std::string_view answered, bool detailed) {
  Cause cause = CauseOf(error);
  // Decided before `detailed` is looked at, so these errors keep their text for either kind of
  // caller.
  if (cause.code == grpc::StatusCode::INTERNAL) return grpc::Status(cause.code, std::string(answered));
  // The statements of a conflict say nothing a client can use.
  if (!detailed || error.Is(datastore::ErrorKind::Busy)) return grpc::Status(cause.code, std::move(cause.headline));
  // What the call answered says it already when it holds the cause's own words.
  const std::string_view own = error.Is(datastore::ErrorKind::Unsure) ? datastore::kMayBeStored : cause.headline;
  // "cannot add: " followed by kFull is returned unchanged, while a lost connection's driver text
  // gets the headline in front. An Unsure text may open with kNoAnswer instead of kUnreachable, so
  // only kMayBeStored is searched for; the whole headline would not be found.
  if (answered.find(own) != std::string_view::npos) return grpc::Status(cause.code, std::string(answered));
  return grpc::Status(cause.code, cause.headline + ": " + std::string(answered));
}

grpc::Status StoreStatus(const datastore::Error& error) { return StoreStatus(error, error.text, true); }

void ExplainStoreFailure(grpc::Status& answer, bool caller_known) {
  const datastore::Error* fault = datastore::Faults::OfCall();
  // With no fault noted, the handler's code and message stay untouched.
  if (fault == nullptr) return;
  answer = StoreStatus(*fault, answer.error_message(), caller_known);
}

grpc::Status NoteLeaseHolder(datastore::Store& store, model::Context& values) {
  auto holder = store.holder();
  if (!holder) return StoreStatus(holder.error());
  values.Set(model::ContextKey::kLeaseHolder, std::move(*holder));
  return grpc::Status::OK;
}

}  // namespace api
