/*
 * Binds four policy record kinds to the shared record frame, which supplies their methods. Each
 * row joins a service name to the store operations of one family and the text for a missing
 * record. The rows set no hooks, so nothing here checks a record before it is written or deleted.
 */
#include "api/policies/policies.h"

#include "api/record/record.h"
#include "datastore/policy.h"

namespace api::policies {

// Each call below copies the shared pointer, so all four registrations share one store.
void Register(server::Dispatcher& dispatcher, const std::shared_ptr<datastore::Store>& store) {
  record::Register(dispatcher, store,
                   record::Row<Rurove::model::Policy>{
                       .service = "Rurove.api.policies.Policies",
                       .store = record::FamilyOps<Rurove::model::Policy, &datastore::PolicyFamily>(),
                       .not_found = "Policy not found",
                   });
  // With no update text of its own, the row answers a read and an update of a missing id alike,
  // with "Policy account not found".
  record::Register(dispatcher, store,
                   record::Row<Rurove::model::PolicyAccount>{
                       .service = "Rurove.api.policies.PolicyAccounts",
                       .store = record::FamilyOps<Rurove::model::PolicyAccount, &datastore::PolicyAccountFamily>(),
                       .not_found = "Policy account not found",
                   });
  record::Register(dispatcher, store,
                   record::Row<Rurove::model::PolicyPassword>{
                       .service = "Rurove.api.policies.PolicyPasswords",
                       .store = record::FamilyOps<Rurove::model::PolicyPassword, &datastore::PolicyPasswordFamily>(),
                       .not_found = "Policy password not found",
                   });
  record::Register(dispatcher, store,
                   record::Row<Rurove::model::PolicySecurity>{
                       .service = "Rurove.api.policies.PolicySecurities",
                       .store = record::FamilyOps<Rurove::model::PolicySecurity, &datastore::PolicySecurityFamily>(),
                       .not_found = "Policy security not found",
                   });
}

}  // namespace api::policies
