// Who stored each credential of a person through the API, by its content (rurivuruz::
// CredentialKey): a password by the digest of its stored form and its user name, a card by its
// kind and number, a fingerprint by its finger and template, each with the account of its writer.
// A credential acts only with rights its writer holds now (api::accountrights::WriterCovers), and
// one with no writer here does not act at all.
#pragma once

#include <cstdint>
#include <map>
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

// (kind, credential) -> writer.
using CredentialWriters = std::map<std::pair<std::string, std::string>, std::uint32_t, std::less<>>;

// The credential `key` of that kind of the person was stored by the account `writer`, unless a
// writer of that very credential is noted already: a write that carries a credential unchanged
// keeps its earlier writer. The person must be stored.
Status NoteCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key,
                            std::uint32_t writer);

// Every writer noted for the person's credentials. `latest` inside a transaction: what was
// committed last, also on MariaDB, where a plain read sees the transaction's first snapshot (the
// rows are locked until it ends).
Result<CredentialWriters> GetCredentialWriters(Executor& db, std::uint32_t person, bool latest = false);

// The credential has gone; so does its writer.
Status ForgetCredentialWriter(Executor& db, std::uint32_t person, std::string_view kind, std::string_view key);

// A write of the person's credentials that the server gave up on (its deadline passed, the
// service dropped it) may still be stored by the service: the person's credentials are to be
// read back before its next write (Unsettled), and what no writer is noted for removed. Kept
// beside the writers, under a kind of its own, with the operator's writer.
inline constexpr std::string_view kUnsettledCredentials = "unsettled";
Status MarkUnsettled(Executor& db, std::uint32_t person);
Result<bool> Unsettled(Executor& db, std::uint32_t person);
Status MarkSettled(Executor& db, std::uint32_t person);

}  // namespace datastore
