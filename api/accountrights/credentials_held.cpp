/*
 * Turns the credentials listed in a stored identification into (kind, key) pairs and gathers them
 * for several people. CredentialsHeld reads one person at a time and hands each identification
 * found to CredentialKeys, which extends the result of OwnKeys with older key forms. Nothing is
 * kept between calls.
 */
#include "api/accountrights/credentials_held.h"

#include <string>

#include "Rurivuruz/model/identification.pb.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"

namespace api::accountrights {

datastore::CredentialSet OwnKeys(const Rurivuruz::model::Identification& stored) {
  datastore::CredentialSet out;
  const Rurivuruz::model::Credentials& c = stored.credentials();
  for (const auto& p : c.passwords())
    out.emplace(std::string(datastore::kPasswordCredential), rurivuruz::CredentialKey(p));
  for (const auto& t : c.tags()) out.emplace(std::string(datastore::kTagCredential), rurivuruz::CredentialKey(t));
  for (const auto& f : c.fingerprints())
    out.emplace(std::string(datastore::kFingerprintCredential), rurivuruz::CredentialKey(f));
  return out;
}

datastore::CredentialSet CredentialKeys(const Rurivuruz::model::Identification& stored) {
  datastore::CredentialSet out = OwnKeys(stored);
  // The keys of notes kept from before too, so that such a note stays while its credential does
  // and moves to the credential's own key when next judged.
  for (const auto& p : stored.credentials().passwords())
    out.emplace(std::string(datastore::kPasswordCredential), rurivuruz::NameKey(p));
  // Tags have no second loop: they enter only under the key OwnKeys gave them.
  for (const auto& f : stored.credentials().fingerprints())
    out.emplace(std::string(datastore::kFingerprintCredential), rurivuruz::LegacyFingerprintKey(f));
  return out;
}

result::Kept<HeldCredentials, grpc::Status> CredentialsHeld(
    std::span<const std::uint32_t> people, std::optional<std::chrono::system_clock::time_point> deadline) {
  HeldCredentials out;
  for (const std::uint32_t id : people) {
    // A repeated id is read once: 7, 7, 9 makes two reads.
    if (out.contains(id)) continue;
    auto stored = rurivuruz::GetIdentification(std::to_string(id), deadline);
    // One failed read discards what was gathered, since a partial map could pass for people
    // without credentials.
    if (!stored)
      return std::unexpected(
          grpc::Status(stored.error().status().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED
                           ? grpc::StatusCode::DEADLINE_EXCEEDED
                           : grpc::StatusCode::INTERNAL,
                       "cannot read the credentials of person " + std::to_string(id) + ": " + stored.error().text()));
    // A read can succeed and find no identification; that person still gets an entry, an empty
    // set.
    out[id] = *stored ? CredentialKeys(**stored) : datastore::CredentialSet();
  }
  return out;
}

}  // namespace api::accountrights
