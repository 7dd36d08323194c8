// The security policy services: policies, and their account-lock, password and inactivity
// sub-policies. The login applies the account-lock sub-policy of the account's policy.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::policies {

// The four services, in the order of the service table: Policies, PolicyAccounts,
// PolicyPasswords, PolicySecurities.
void Register(server::Dispatcher& dispatcher, const std::shared_ptr<datastore::Store>& store);

}  // namespace api::policies
