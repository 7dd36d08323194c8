#include "api/accountrights/rise_clearing.h"

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/accountrights/end_tokens.h"
#include "api/accountrights/remove_stored.h"
#include "datastore/credential.h"
#include "datastore/personhold.h"
#include "model/context.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::accountrights {

namespace {

// Whether what `writer` stored may log in with `after`: the operator's jobs hold every right,
// an account's login holds what it holds.
datastore::Result<bool> WriterHolds(datastore::Executor& db, std::uint32_t writer, const Rights& after) {
  if (writer == datastore::kOperatorWriter) return true;
  auto login = PersonRights(db, writer);
  if (!login) return std::unexpected(std::move(login.error()));
  return *login && Within(after, **login);
}

}  // namespace

grpc::Status ClearCredentials(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  auto failed = [](std::string_view cause) {
    return server::Internal("cannot remove the credentials stored before: " + std::string(cause));
  };
  auto writers = datastore::GetCredentialWriters(db, person, true);
  if (!writers) return failed(writers.error().text);
  // What a write beside this one stored and has not noted yet is that writer's to judge at its
  // own store write (KeepWritten), and acts for nobody meanwhile: it stays, whichever process
  // writes it.
  const auto* beside = call.values.Get<datastore::PersonHolds*>(model::ContextKey::kPersonHolds);
  const bool unnoted_kept = beside != nullptr && (*beside)->Written(person);
  // Whether each writer's login holds the new rights, read once.
  std::map<std::uint32_t, bool> holds;
  auto kept = [&](const datastore::CredentialNote* note, bool written) -> datastore::Result<bool> {
    if (note == nullptr) return unnoted_kept || written;
    const std::uint32_t writer = note->writer;
    if (const auto known = holds.find(writer); known != holds.end()) return known->second;
    auto held = WriterHolds(db, writer, after);
    if (!held) return std::unexpected(std::move(held.error()));
    return holds[writer] = *held;
  };
  const auto* holder = call.values.Get<std::string>(model::ContextKey::kLeaseHolder);
  grpc::Status removed = RemoveStored(
      db, person, call.deadline, holder != nullptr ? std::string_view(*holder) : std::string_view(),
      [&](std::string_view, const std::string&, const datastore::CredentialNote* note,
          bool written) -> datastore::Result<bool> {
        auto keep = kept(note, written);
        if (!keep) return std::unexpected(std::move(keep.error()));
        return !*keep;
      },
      "cannot remove the credentials stored before: ");
  if (!removed.ok()) return removed;
  // A note of a credential no longer at the service (written over since) goes as well, so that
  // the transaction after this (ClearLogin) finds none it has to act on.
  for (const auto& [credential, note] : *writers) {
    auto keep = kept(&note, false);
    if (!keep) return failed(keep.error().text);
    if (*keep) continue;
    if (auto forgot = datastore::ForgetCredentialWriter(db, person, credential.first, credential.second); !forgot)
      return failed(forgot.error().text);
  }
  std::set<std::uint32_t> cleared;
  if (const auto* before = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared))
    cleared = *before;
  cleared.insert(person);
  call.values.Set(model::ContextKey::kCredentialsCleared, std::move(cleared));
  return grpc::Status::OK;
}

grpc::Status ClearLogin(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  const auto* cleared = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared);
  bool again = cleared == nullptr || !cleared->contains(person);
  if (!again) {
    // A writer in another process (whose holds are its own) may have noted a credential since
    // the removal before this transaction: its note committed first, so this transaction sees
    // it and removes it too. One whose note comes after this commit is refused by its own
    // transaction (KeepWritten). Only then does the service get a call from inside the
    // transaction.
    auto writers = datastore::GetCredentialWriters(db, person, true);
    if (!writers) return Internal(writers.error());
    for (const auto& [credential, note] : *writers) {
      auto held = WriterHolds(db, note.writer, after);
      if (!held) return Internal(held.error());
      if (!*held) again = true;
    }
  }
  if (again) {
    if (grpc::Status s = ClearCredentials(call, db, person, after); !s.ok()) return s;
  }
  // What stays was judged against the login's new rights: it acts with them from now on,
  // whatever becomes of its writer.
  if (auto stamped = datastore::RestampCredentials(db, person, RightsStamp(after)); !stamped)
    return Internal(stamped.error());
  return EndTokens(db, person);
}

}  // namespace api::accountrights
