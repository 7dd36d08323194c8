// The five services of the biometric identity service that the server offers again on its own
// API: Rurivuruz.api.Identifications, Fingerprints, Tags, Passwords and Images.
//
// Each method forwards the request as it came over the shared connection (New, GetConnection)
// under the caller's deadline and without the caller's metadata (its bearer token stays here),
// and answers the outside service's reply or status. Around the forwarding the server adds
// what the outside service cannot know:
//  - An identification code is a person's id in decimal, and the person must lie within the
//    caller's user groups, as for the user service; otherwise NOT_FOUND "User not found" and
//    nothing is forwarded. Lists of identifications are cut down to the caller's persons.
//  - Password texts never leave the server: `Rurivuruz.model.Password.password` is blanked in
//    every reply.
//  - A tag written with CreateTag or UpdateTag is also written to the outside access-control
//    system through the store's online target (datastore::Actions), once the outside service
//    has stored it.
//
//   auto conn = rurivuruz::New("", "");
//   rurivuruz::RegisterIdentifications(dispatcher, conn);  // ... then the other four
#pragma once

#include <memory>

namespace google::protobuf {
class Message;
}
namespace server {
class Dispatcher;
}

namespace rurivuruz {

class Conn;

// Each registers every method of its service, in the contract's order.
void RegisterIdentifications(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn);
void RegisterFingerprints(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn);
void RegisterTags(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn);
void RegisterPasswords(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn);
void RegisterImages(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn);

// Clears `password` of every Rurivuruz.model.Password inside the message, at any depth.
void BlankPasswords(google::protobuf::Message& message);

}  // namespace rurivuruz
