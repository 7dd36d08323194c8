/*
 * Writes, reads and removes credentials at the identity service over gRPC and builds the keys
 * credentials are noted under. The functions that call the service open a channel with Connect,
 * put a deadline on the context and pass the grpc status through answer, so a failure reaches the
 * caller as an Error. SetTag takes the longest path: it checks the person in the store, lists the
 * tags held, creates the tag if it is new and then writes the card to the outside system. The key,
 * comparison and password-keeping functions work only on the messages given to them.
 */
#include "pkg/rurivuruz/credentials.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "Rurivuruz/api/fingerprints/fingerprints.grpc.pb.h"
#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/passwords/passwords.grpc.pb.h"
#include "Rurivuruz/api/tags/tags.grpc.pb.h"
#include "datastore/accesslevel.h"
#include "datastore/credential.h"
#include "datastore/family.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/config/logger.h"

namespace rurivuruz {

namespace {

// Turns an ok status into an empty success and any other into an Error made from it, so a caller
// can still read the grpc code.
Status answer(const grpc::Status& status) {
  if (!status.ok()) return std::unexpected(Error::FromStatus(status));
  return {};
}

// Logs and answers the same text, so the log line and the caller's error can be matched. It fits
// only once the tag is at the service, because the text says it is stored.
Error NotMirrored(std::string_view code, std::string_view cause) {
  Error e = Error::Plain("the tag of identification " + std::string(code) +
                         " is stored but not written to the access-control system: " + std::string(cause));
  config::log.Error(e.text());
  return e;
}

}  // namespace

Result<std::vector<Rurivuruz::model::Identification>> SetIdentifications(
    std::span<const Rurivuruz::model::Identification> identifications) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  Rurivuruz::api::SetIdentificationsRequest request;
  // The span is read-only, so each record is copied into the request; an empty span still sends a
  // request, with no data.
  for (const auto& i : identifications) *request.add_data() = i;
  Rurivuruz::api::SetIdentificationsResponse reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  const grpc::Status status =
      Rurivuruz::api::Identifications::NewStub(*channel)->SetIdentifications(&context, request, &reply);
  if (auto ok = answer(status); !ok) return std::unexpected(ok.error());
  // The reply is local and not read again, so its records are moved out instead of copied.
  return std::vector<Rurivuruz::model::Identification>(std::make_move_iterator(reply.mutable_data()->begin()),
                                                       std::make_move_iterator(reply.mutable_data()->end()));
}

Status DeletePasswords(std::string_view code, std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  Rurivuruz::api::DeletePasswordsRequest request;
  request.set_code(std::string(code));
  google::protobuf::Empty reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, caller);
  const grpc::Status status = Rurivuruz::api::Passwords::NewStub(*channel)->DeletePasswords(&context, request, &reply);
  // This test has to come before answer(), which would turn NOT_FOUND into an error. Removing the
  // passwords of an absent identification thus succeeds.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return {};
  return answer(status);
}

// Uses the same condition under which KeepStoredPasswords looks for a text: when this is false,
// that function would fill in nothing.
bool HasPasswordToKeep(const Rurivuruz::model::Identification& identification) {
  for (const auto& p : identification.credentials().passwords())
    if (p.password().empty() && !p.username().empty()) return true;
  return false;
}

// Edits `written` in place and changes nothing but empty texts. A password given with a text keeps
// it, and one without a user name is passed over, as there is nothing to look it up by.
void KeepStoredPasswords(Rurivuruz::model::Identification& written, const Rurivuruz::model::Identification& stored) {
  for (auto& p : *written.mutable_credentials()->mutable_passwords()) {
    if (!p.password().empty() || p.username().empty()) continue;
    const Rurivuruz::model::Password* match = nullptr;
    for (const auto& s : stored.credentials().passwords()) {
      if (s.username() != p.username()) continue;
      // A match of name and domain ends the search, even when a match by name alone was found
      // earlier.
      if (s.domain() == p.domain()) {
        match = &s;
        break;
      }
      // Only the first match by name is kept as the fallback. With door/site and door/other
      // stored, a written door/other takes the second text, and door/third takes that of
      // door/site.
      if (match == nullptr) match = &s;
    }
    if (match != nullptr) p.set_password(match->password());
  }
}

Status SetFingerprint(std::string_view code, const Rurivuruz::model::Fingerprint& fingerprint) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  Rurivuruz::api::CreateFingerprintRequest request;
  request.set_code(std::string(code));
  *request.mutable_fingerprint() = fingerprint;
  Rurivuruz::api::CreateFingerprintResponse reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  return answer(Rurivuruz::api::Fingerprints::NewStub(*channel)->CreateFingerprint(&context, request, &reply));
}

// User "door" with domain "site" gives "door@site"; without a domain it gives "door".
std::string NameKey(const Rurivuruz::model::Password& password) {
  return password.domain().empty() ? password.username() : password.username() + "@" + password.domain();
}

std::string CredentialKey(const Rurivuruz::model::Password& password) {
  // The digest first: it has a fixed length, so no user name can run into it.
  return password.digest() + ":" + NameKey(password);
}

// The colon ends the type's number: type 1 with number "23" gives "1:23", while type 12 with
// number "3" gives "12:3". The tag's name is no part of the key.
std::string CredentialKey(const Rurivuruz::model::Tag& tag) {
  return std::to_string(static_cast<int>(tag.type())) + ":" + tag.number();
}

// A failed digest yields a key that begins with "!", which no finger's number can begin with, so
// it never equals a regular key.
std::string CredentialKey(const Rurivuruz::model::Fingerprint& fingerprint) {
  // A cryptographic digest of the whole template: no other template can be made to the same key.
  auto digest = datastore::Sha256Hex(fingerprint.template_(), "cannot digest a fingerprint's template");
  // A failed digest keys nothing that was ever noted: the template then acts for nobody.
  if (!digest) return "!" + digest.error().text;
  return std::to_string(static_cast<int>(fingerprint.finger())) + ":" + *digest;
}

// The result is compared with notes already stored, so the constants, the order of the steps and
// the hex format must stay as they are.
std::string LegacyFingerprintKey(const Rurivuruz::model::Fingerprint& fingerprint) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : fingerprint.template_()) {
    // FNV-1a xors before it multiplies. The cast keeps a byte of 0x80 or more from being
    // sign-extended into the upper bits where char is signed.
    hash ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^64, which the hash relies on.
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the terminating zero; the format pads small hashes with zeros, so the
  // length is the same for each key.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(static_cast<int>(fingerprint.finger())) + ":" + hex;
}

Result<std::optional<Rurivuruz::model::Identification>> GetIdentification(
    std::string_view code, std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  Rurivuruz::api::GetIdentificationRequest request;
  request.set_code(std::string(code));
  Rurivuruz::api::GetIdentificationResponse reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, caller);
  const grpc::Status status =
      Rurivuruz::api::Identifications::NewStub(*channel)->GetIdentification(&context, request, &reply);
  // Absence is a regular answer here, kept apart from a failed call, which goes through answer()
  // below.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return std::nullopt;
  if (auto ok = answer(status); !ok) return std::unexpected(ok.error());
  return std::move(*reply.mutable_data());
}

Status DeleteCredential(std::string_view code, std::string_view kind, std::uint32_t index,
                        std::optional<std::chrono::system_clock::time_point> caller) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  google::protobuf::Empty reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, caller);
  // The three request types are separate classes with the same two setters, so a generic lambda
  // fills whichever it is given. Only one branch runs, so the context serves a single call, as
  // gRPC requires.
  auto one = [&](auto request, auto call) {
    request.set_code(std::string(code));
    request.set_index(index);
    return answer(call(request));
  };
  if (kind == datastore::kPasswordCredential)
    return one(Rurivuruz::api::DeletePasswordRequest(), [&](const auto& r) {
      return Rurivuruz::api::Passwords::NewStub(*channel)->DeletePassword(&context, r, &reply);
    });
  if (kind == datastore::kTagCredential)
    return one(Rurivuruz::api::DeleteTagRequest(),
               [&](const auto& r) { return Rurivuruz::api::Tags::NewStub(*channel)->DeleteTag(&context, r, &reply); });
  // Reached by every kind other than the two tested above, so the caller must pass one of the
  // three known kinds.
  return one(Rurivuruz::api::DeleteFingerprintRequest(), [&](const auto& r) {
    return Rurivuruz::api::Fingerprints::NewStub(*channel)->DeleteFingerprint(&context, r, &reply);
  });
}

bool SameCard(const Rurivuruz::model::Tag& a, const Rurivuruz::model::Tag& b) {
  return a.type() == b.type() && a.number() == b.number();
}

// The steps run in a fixed order and the first failure ends the call. An error from NotMirrored
// means the tag is at the service; calling again with the same tag then skips the creation and
// repeats only the mirror.
Status SetTag(datastore::Store* store, std::string_view code, const Rurivuruz::model::Tag& tag) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());

  // The mirror's own checks come first, so that a tag is never stored for nobody.
  if (store == nullptr) return std::unexpected(Error::Plain(std::string(datastore::kNotInstantiated)));
  // Forms such as "0x7" or "07" give no id, and neither does 4294967296, which is one above the
  // 32-bit range.
  const auto id = PersonID(code);
  if (!id) {
    return std::unexpected(
        Error::Plain("invalid code \"" + std::string(code) + "\": not a user id in decimal of at most 32 bits"));
  }
  // The lookup proves that the person exists and also yields the store code, which the outside
  // system is given in place of the numeric id.
  auto store_code = datastore::GetUserCodeByID(store->db(), *id);
  if (!store_code) return std::unexpected(Error::Plain(store_code.error().text));

  // A card the identification holds already (one kind, one number) is not stored twice: a
  // second capture of it, or two at once for one person (whose writers hold the person), stores
  // one entry, and the mirror runs again.
  auto stub = Rurivuruz::api::Tags::NewStub(*channel);
  Rurivuruz::api::GetTagsRequest get;
  get.set_code(std::string(code));
  Rurivuruz::api::GetTagsResponse stored;
  // A ClientContext serves one call only, so the listing and the creation have one each, with a
  // full kCallDeadline apiece.
  grpc::ClientContext read;
  SetDeadline(read, kCallDeadline);
  const grpc::Status listed = stub->GetTags(&read, get, &stored);
  // NOT_FOUND counts as an empty list: the identification holds no tag yet, and the creation below
  // goes ahead.
  if (!listed.ok() && listed.error_code() != grpc::StatusCode::NOT_FOUND) return answer(listed);
  const bool held = std::any_of(stored.data().begin(), stored.data().end(),
                                [&](const Rurivuruz::model::Tag& t) { return SameCard(t, tag); });
  if (!held) {
    Rurivuruz::api::CreateTagRequest request;
    request.set_code(std::string(code));
    *request.mutable_tag() = tag;
    Rurivuruz::api::CreateTagResponse reply;
    grpc::ClientContext context;
    SetDeadline(context, kCallDeadline);
    // A tag the service refuses ends here and never reaches the outside system.
    if (auto ok = answer(stub->CreateTag(&context, request, &reply)); !ok) return ok;
  }

  // The target holds a connection to the outside database; dropping it closes that.
  auto target = datastore::Actions(store->db());
  // The tag is at the service by now, so failing to get the target is reported as a failed mirror
  // as well.
  if (!target) return std::unexpected(NotMirrored(code, target.error().text));
  if (!*target) return {};  // no synchronisation leads to an access-control system
  try {
    if (auto mirrored = (*target)->SetIdentificationCard(*store_code, tag); !mirrored)
      return std::unexpected(NotMirrored(code, mirrored.error().text()));
  } catch (const std::exception& e) {  // an outside driver that throws is a failed mirror too
    return std::unexpected(NotMirrored(code, e.what()));
  }
  return {};
}

}  // namespace rurivuruz
