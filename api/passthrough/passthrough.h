// The five services of the biometric identity service that the server offers again on its own
// API: Rurivuruz.api.Identifications, Fingerprints, Tags, Passwords and Images.
//
// Each method forwards the request as it came over the shared connection (New, GetConnection)
// under the caller's deadline and without the caller's metadata (its bearer token stays here),
// and answers the outside service's reply or status. Around the forwarding the server adds
// what the outside service cannot know:
//  - An identification code is a person's id in decimal, and the person must lie within the
//    caller's user groups (datastore::GroupScope of the caller's permission map); otherwise
//    NOT_FOUND "User not found" and nothing is forwarded. Lists of identifications are cut down
//    to the caller's persons. A caller that may read no user group reaches nobody.
//  - A person's credentials of every kind are what its login logs in with: a call that names a
//    person (a write or a read) answers PERMISSION_DENIED "permission denied" when that
//    person's account carries a right the caller lacks (api::accountrights::Decide), before
//    anything is forwarded; lists leave such persons out. Both checks of a call that names a
//    person, and the hold of the people a write names, are the named stage's
//    (api::accountrights::RunNamedStage, over the authorisation rule's `person`); a call it did not
//    judge answers INTERNAL server::kNamedNotJudged. Once a write of a person's passwords
//    or whole identification is stored, the tokens its login had are refused
//    (api::accountrights::EndTokens).
//  - Password texts never leave the server: `Rurivuruz.model.Password.password` is blanked in
//    every reply. So that an identification read, edited and written back keeps its passwords,
//    SetIdentification(s) fills a password given with a user name but no text from the stored
//    identification (read first) before it forwards the write.
//  - A tag written with CreateTag or UpdateTag is also written to the outside access-control
//    system through the store's online target (datastore::Actions), once the outside service
//    has stored it.
//
// The persons and the card mirror's target come from the store handle given at registration;
// without one, every call that names a person answers INTERNAL "database has not been
// instanciated".
//
//   auto conn = rurivuruz::New("", "");
//   rurivuruz::RegisterIdentifications(dispatcher, conn, store);  // ... then the other four
#pragma once

#include <cstddef>
#include <memory>

namespace google::protobuf {
class Message;
}
namespace server {
class Dispatcher;
}
namespace datastore {
class Store;
}

namespace rurivuruz {

class Conn;

// What one write may carry. The service hashes each password it stores: a write holds its people
// for as long as the service takes, and a write of more than it hashes within a call's deadline
// would outlast every caller waiting behind it.
struct WriteBounds {
  // The most credentials (passwords, cards, fingerprints) of one write, before the people are
  // held (server.max_credentials_per_write); more answer INVALID_ARGUMENT naming the bound and
  // the setting. 0: no bound.
  std::size_t max_credentials = 100;
};

// Each registers every method of its service, in the contract's order.
void RegisterIdentifications(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                             std::shared_ptr<datastore::Store> store, WriteBounds bounds = {});
void RegisterFingerprints(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                          std::shared_ptr<datastore::Store> store, WriteBounds bounds = {});
void RegisterTags(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn, std::shared_ptr<datastore::Store> store,
                  WriteBounds bounds = {});
void RegisterPasswords(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                       std::shared_ptr<datastore::Store> store, WriteBounds bounds = {});
void RegisterImages(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn, std::shared_ptr<datastore::Store> store,
                    WriteBounds bounds = {});

// Clears `password` and `digest` of every Rurivuruz.model.Password inside the message, at any
// depth: a caller gets nothing of how a password is stored.
void BlankPasswords(google::protobuf::Message& message);

}  // namespace rurivuruz
