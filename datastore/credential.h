// Who stored each credential of a person through the API, by its content (rurivuruz::
// CredentialKey): a password by the digest of its stored form and its user name, a card by its
// kind and number, a fingerprint by a SHA-256 digest of its finger and template, each with the
// account of its writer and the rights of the person's login that the writer covered then. The
// notes follow what the biometric service holds: a credential removed or written over takes its
// note with it. A credential acts while its login has gained no right since it was covered
// (api::accountrights::CredentialActs); one with no note does not act at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/executor.h"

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

// Every note of the person's credentials now covers `covered`: their
// writers were judged against the login's new rights and hold them.
Status RestampCredentials(Executor& db, std::uint32_t person, std::string_view covered);

// The one note now covers `covered`.
Status StampCredential(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                       std::string_view covered);

// What is kept in the store for work in progress names the server that holds it (`holder`, its
// ServerLease, datastore/lease.h) and counts only while that server's lease lives.

// A write of the person's credentials is at the biometric service, known to every process of
// the store by `mark` (its own) while it runs: a remover of credentials without a writer leaves
// the person's alone while one stands (BeingWritten).
Status MarkWriting(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder);
Status EndWriting(Executor& db, std::uint32_t person, std::string_view mark);
// `beside`: a holder whose marks are not counted (the caller's own process, which orders its own
// writes itself); `but`: the caller's own mark, not counted either.
Result<bool> BeingWritten(Executor& db, std::uint32_t person, std::string_view beside = {}, std::string_view but = {});
// Waits until no write of the person is marked but those of `beside` (BeingWritten), looked at
// again as a wait for another server's row is (AwaitLeased); false when one still stands at
// `deadline`.
Result<bool> AwaitNotWritten(Executor& db, std::uint32_t person, std::string_view beside,
                             std::optional<std::chrono::system_clock::time_point> deadline);

// One remover of the person's credentials at the service at a time, in every process of the
// store: TakeRemoval takes the person for `mark`, false while another's stands; EndRemoval gives
// it back.
Result<bool> TakeRemoval(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder);
Status EndRemoval(Executor& db, std::uint32_t person, std::string_view mark);
// Whether a removal of the person's credentials stands but one of `beside` (a holder).
Result<bool> BeingRemoved(Executor& db, std::uint32_t person, std::string_view beside);

// What a person's credentials are, by (kind, key).
using CredentialSet = std::set<std::pair<std::string, std::string>>;

// A write of the person's credentials that the server gave up on (its deadline passed, the
// service dropped it) may still be stored by the service: the person's credentials are to be
// read back before its next write, or at its next login, and what the write supplied anew becomes
// its writer's if the writer still covers the person, the rest without a writer removed
// (api::accountrights::Settle). While its holder lives, the holder settles it once the service
// has ended the write; once the holder's lease has ended, the next server that sees the person
// does.
struct UnsettledWrite {
  std::string mark;                     // the write's
  std::optional<std::uint32_t> writer;  // nullopt: not known (kept from before writers were)
  std::optional<CredentialSet> before;  // what the person held when the write began; nullopt: not known
  bool live = false;                    // its holder's lease lives
  std::chrono::milliseconds age{0};     // since it was given up on
};
Status MarkUnsettled(Executor& db, std::uint32_t person, std::string_view mark, std::string_view holder,
                     std::optional<std::uint32_t> writer, const CredentialSet* before);
// The person's writes given up on.
Result<std::vector<UnsettledWrite>> UnsettledWrites(Executor& db, std::uint32_t person);
Result<bool> Unsettled(Executor& db, std::uint32_t person);
// The writes `marks` of the person are settled.
Status MarkSettled(Executor& db, std::uint32_t person, const std::vector<std::string>& marks);
// The people with a write given up on whose holder's lease has ended.
Result<std::vector<std::uint32_t>> LeftUnsettled(Executor& db);

}  // namespace datastore
