// Who stored each credential of a person through the API, by its content (rurivuruz::
// CredentialKey): a password by the digest of its stored form and its user name, a card by its
// kind and number, a fingerprint by a SHA-256 digest of its finger and template, each with the
// account of its writer and the rights of the person's login that the writer covered then. The
// notes follow what the biometric service holds: a credential removed or written over takes its
// note with it. A credential acts while its login has gained no right since it was covered
// (api::accountrights::CredentialActs); one with no note does not act at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/db.h"

namespace datastore {

// The kinds of credential.
inline constexpr std::string_view kPasswordCredential = "password";
inline constexpr std::string_view kTagCredential = "tag";
inline constexpr std::string_view kFingerprintCredential = "fingerprint";

// The writer of what the site's jobs and command line store (an import of identifications): they
// act with the operator's full rights, so a rise keeps it. No account has this id.
inline constexpr std::uint32_t kOperatorWriter = 0;

// One note: the writer and the rights of the login it covered (api::accountrights::RightsStamp;
// nullopt for a note kept from before the store kept them).
struct CredentialNote {
  std::uint32_t writer = kOperatorWriter;
  std::optional<std::string> covered;
};

// (kind, credential) -> its note.
using CredentialWriters = std::map<std::pair<std::string, std::string>, CredentialNote, std::less<>>;

// The credential `key` of that kind of the person was stored anew by the account `writer`,
// covering the login's rights `covered`: an earlier note of the same key (of a credential since
// removed and stored again) is replaced. The person must be stored.
Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer, std::optional<std::string_view> covered = std::nullopt);

// Every note of the person's credentials. `latest` inside a transaction: what was committed
// last, also on MariaDB, where a plain read sees the transaction's first snapshot (the rows are
// locked until it ends).
Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person, bool latest = false);

// The credential has gone; so does its note.
Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key);

// The notes of that kind of the person whose credential is not among `held` (what the service
// holds now) go.
Status KeepNotesOf(Executor& db, std::uint32_t person, std::string_view kind, const std::set<std::string>& held);

// Every note of the person's credentials (not the settling mark) now covers `covered`: their
// writers were judged against the login's new rights and hold them.
Status RestampCredentials(Executor& db, std::uint32_t person, std::string_view covered);

// The one note now covers `covered`.
Status StampCredential(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                       std::string_view covered);

// A write of the person's credentials is at the biometric service, known to every process of
// the store by `mark` (its own) until it ends or `expires` (Unix seconds) passes: a remover of
// credentials without a writer leaves the person's alone while one stands (BeingWritten).
Status MarkWriting(Executor& db, std::uint32_t person, std::string_view mark, std::int64_t expires);
Status EndWriting(Executor& db, std::uint32_t person, std::string_view mark);
Result<bool> BeingWritten(Executor& db, std::uint32_t person);

// One remover of the person's credentials at the service at a time, in every process of the
// store: TakeRemoval takes the person for `mark` until `expires` (Unix seconds), false while
// another's stands; EndRemoval gives it back.
Result<bool> TakeRemoval(Executor& db, std::uint32_t person, std::string_view mark, std::int64_t expires);
Status EndRemoval(Executor& db, std::uint32_t person, std::string_view mark);

// A write of the person's credentials that the server gave up on (its deadline passed, the
// service dropped it) may still be stored by the service: the person's credentials are to be
// read back before its next write (Unsettled), and what no writer is noted for removed. Kept
// beside the writers, under a kind of its own, with the operator's writer.
inline constexpr std::string_view kUnsettledCredentials = "unsettled";
Status MarkUnsettled(Executor& db, std::uint32_t person);
Result<bool> Unsettled(Executor& db, std::uint32_t person);
Status MarkSettled(Executor& db, std::uint32_t person);

}  // namespace datastore
