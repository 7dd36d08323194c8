#include "api/policies/policies.h"

#include "api/record/record.h"
#include "datastore/policy.h"

namespace api::policies {

void Register(server::Dispatcher& dispatcher, const std::shared_ptr<datastore::Store>& store) {
  record::Register(dispatcher, store,
                   record::Row<Rurove::model::Policy>{
                       .service = "Rurove.api.policies.Policies",
                       .store = record::StoreOf<&datastore::GetPolicies, &datastore::GetPolicy,
                                                &datastore::CreateOrUpdatePolicy, &datastore::DeletePolicy>(),
                       .not_found = "Policy not found",
                   });
  record::Register(
      dispatcher, store,
      record::Row<Rurove::model::PolicyAccount>{
          .service = "Rurove.api.policies.PolicyAccounts",
          .store = record::StoreOf<&datastore::GetPolicyAccounts, &datastore::GetPolicyAccount,
                                   &datastore::CreateOrUpdatePolicyAccount, &datastore::DeletePolicyAccount>(),
          .not_found = "Policy account not found",
      });
  record::Register(
      dispatcher, store,
      record::Row<Rurove::model::PolicyPassword>{
          .service = "Rurove.api.policies.PolicyPasswords",
          .store = record::StoreOf<&datastore::GetPolicyPasswords, &datastore::GetPolicyPassword,
                                   &datastore::CreateOrUpdatePolicyPassword, &datastore::DeletePolicyPassword>(),
          .not_found = "Policy password not found",
      });
  record::Register(
      dispatcher, store,
      record::Row<Rurove::model::PolicySecurity>{
          .service = "Rurove.api.policies.PolicySecurities",
          .store = record::StoreOf<&datastore::GetPolicySecurities, &datastore::GetPolicySecurity,
                                   &datastore::CreateOrUpdatePolicySecurity, &datastore::DeletePolicySecurity>(),
          .not_found = "Policy security not found",
      });
}

}  // namespace api::policies
