// Which of a person's credentials may act for its login now: those noted whose login has gained
// no right since their writer covered it (CredentialActs), judged when an enrolment sends them to
// a terminal and when a login's password is accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <grpcpp/support/status.h>

#include "datastore/executor.h"
#include "internal/pkg/result/result.h"
#include "pkg/rurivuruz/terminal.h"

namespace Rurivuruz::model {
class Password;
}
namespace datastore {
class Store;
}

namespace api::accountrights {

// How many of a login's passwords may act.
enum class Covered {
  kAll,   // every one given
  kSome,  // some; the others are removed
  kNone,  // none; they are removed
};

// The judgement of a login of the person `person` whose password the service has just accepted:
// `passwords` are those the service holds under the login's user name (rurivuruz::CheckLogin).
// Each may act only when it is noted (by its content) and the login has gained no right since
// its writer covered it, or its writer covers the login now (CredentialActs). Those that may not
// are removed at the service (RemoveStored: read again under the person's turn as a remover),
// within `deadline`, once the writes of the person that were at the service when it answered
// have ended, in this process or any other (AwaitCredentialWrites), holding the person, and the
// notes are read again; a password noted since, or one a write beside it stores, stays. With
// kSome the password accepted may have been one of those removed, and is to be checked again.
// The passwords of kSeededAdministrator count as the operator's while none of the login's user
// name is noted (the first one is set at the service by its operator). DEADLINE_EXCEEDED
// datastore::kPersonBusy when a write still runs at `deadline`; INTERNAL with the failure's text.
result::Kept<Covered, grpc::Status> PasswordsCovered(datastore::Store& store, std::uint32_t person,
                                                     std::optional<std::chrono::system_clock::time_point> deadline,
                                                     std::span<const Rurivuruz::model::Password> passwords);

// Waits until the writes of the person's credentials at the service that began before this call
// have ended: those of this process (datastore::PersonHolds::AwaitWritten, woken as each ends),
// then those any process has marked in the store (AwaitMarkedWrites). False when one still runs
// at `deadline`; INTERNAL with the store's text.
result::Kept<bool, grpc::Status> AwaitCredentialWrites(datastore::Store& store, std::uint32_t person,
                                                       std::optional<std::chrono::system_clock::time_point> deadline);

// Waits until no write of the person's credentials is marked in the store by another process
// (datastore::BeingWritten; a mark ends with its write or with its server's lease; this process
// orders its own writes itself, PersonHolds), looked at again every datastore::kOtherServerLook
// (datastore::AwaitLeased). False when one still stands at `deadline`; INTERNAL with the store's
// text.
result::Kept<bool, grpc::Status> AwaitMarkedWrites(datastore::Store& store, std::uint32_t person,
                                                   std::optional<std::chrono::system_clock::time_point> deadline);

// What of a person's credentials an enrolment sends to a terminal (rurivuruz::Judge), read from
// `db`: each card, fingerprint, password and the PIN of its comments only while it acts for the
// person as the store holds it then (CredentialActs; a fingerprint noted under its template's
// older key moves to its digest). What has no note or whose writer
// does not cover the person is left out and logged at Warn with the person and the kind, never
// the credential itself.
rurivuruz::Judge EnrolmentJudge(datastore::Executor& db);

}  // namespace api::accountrights
