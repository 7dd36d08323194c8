// Credential writes into the biometric identity service for other parts of the system, each
// on a connection of its own that closes before it returns. The records go as they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "pkg/rurivuruz/conn.h"

namespace datastore {
class Store;
}

namespace rurivuruz {

// Writes whole identifications; answers them as the service stored them.
Result<std::vector<Rurivuruz::model::Identification>> SetIdentifications(
    std::span<const Rurivuruz::model::Identification> identifications);

// For each password of `written` with a user name but no text, the text of the password of that
// user name in `stored` (of that domain too, when one matches both), where `stored` has one.
// Replies carry no password texts, so an identification read, edited and written back would
// otherwise write its passwords empty and wipe them.
void KeepStoredPasswords(Rurivuruz::model::Identification& written, const Rurivuruz::model::Identification& stored);

// Whether `identification` has a password with a user name but no text.
bool HasPasswordToKeep(const Rurivuruz::model::Identification& identification);

// Removes every password of the identification `code`; an identification the service does not
// hold (NOT_FOUND) has none, and succeeds. The call ends at kCallDeadline, or at `caller`.
Status DeletePasswords(std::string_view code,
                       std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

// Adds a fingerprint to the identification `code`.
Status SetFingerprint(std::string_view code, const Rurivuruz::model::Fingerprint& fingerprint);

// The key under which a credential's writer is kept (datastore::NoteCredentialWriter), by its
// content: a password by the digest of the form the service stores it in (its `digest`, as the
// service answers it, never the text) and its user name (and domain), a card by its kind and
// number, a fingerprint by its finger and a SHA-256 digest of its whole template.
std::string CredentialKey(const Rurivuruz::model::Password& password);
std::string CredentialKey(const Rurivuruz::model::Tag& tag);
std::string CredentialKey(const Rurivuruz::model::Fingerprint& fingerprint);

// The key a password's writer was kept under before passwords were told apart by their content:
// its user name (and domain) alone. Stores written then still hold such notes.
std::string NameKey(const Rurivuruz::model::Password& password);

// The key a fingerprint's writer was kept under before: its finger and a 64-bit FNV-1a hash of
// its template, which another template can be made to match. Stores written then still hold
// such notes; one moves to the template's own key only where no note of that key exists.
std::string LegacyFingerprintKey(const Rurivuruz::model::Fingerprint& fingerprint);

// The identification `code` as the service holds it (password texts never come back); nullopt
// when it holds none. The call ends at kCallDeadline, or at `caller`.
Result<std::optional<Rurivuruz::model::Identification>> GetIdentification(
    std::string_view code, std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

// Removes the credential of that kind (datastore::kPasswordCredential, kTagCredential,
// kFingerprintCredential) at `index` of the identification `code`. The call ends at
// kCallDeadline, or at `caller`.
Status DeleteCredential(std::string_view code, std::string_view kind, std::uint32_t index,
                        std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

// Whether two tags are the same credential: one kind, one number.
bool SameCard(const Rurivuruz::model::Tag& a, const Rurivuruz::model::Tag& b);

// Adds a tag to the identification `code` (a person's id in decimal), unless it holds that card
// already (SameCard), and mirrors it into the outside access-control system when an enabled
// synchronisation leads there.
//
// Before anything is stored: `store` must be given ("database has not been instanciated"),
// `code` must be a person's id as canonical decimal, and the person must be in the store (the
// store's error). A failed mirror answers "the tag of identification <code> is stored but not
// written to the access-control system: <cause>" and is logged at Error; the tag stays stored
// at the service.
Status SetTag(datastore::Store* store, std::string_view code, const Rurivuruz::model::Tag& tag);

}  // namespace rurivuruz
