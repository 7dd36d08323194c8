// Security policies and permission profiles.
//
// A policy bundles one sub-policy of each kind: account lock-out (PolicyAccount), password
// rules (PolicyPassword) and inactivity (PolicySecurity). The policy row keeps only the three
// ids; a read joins the three sub-policies and returns them in full, a write stores the ids the
// message carries and never touches the sub-policies themselves. Nothing in the system applies a
// policy's values: they are stored and served.
//
// A profile holds only its code, name and description; its rights are the fixed permission
// rows keyed by profile id (permission.h).
//
// Every operation follows the record-family engine (family.h). None of these tables has time
// stamps. An update leaves the message's id as the caller gave it. Deletes are hard deletes and
// refuse nothing themselves: the schema's foreign keys refuse deleting a sub-policy that a policy
// names, or a profile or policy that an account names (the database's error inside "cannot delete
// ... <id>: ..."); a missing id succeeds.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/policy.pb.h"
#include "Rurove/model/policyaccount.pb.h"
#include "Rurove/model/policypassword.pb.h"
#include "Rurove/model/policysecurity.pb.h"
#include "Rurove/model/profile.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"

namespace datastore {

// ---- Policies -------------------------------------------------------------------------------

// A policy whose sub-policy row is missing is neither listed nor counted. The search matches
// the policy's own code and name.
Result<Page<Rurove::model::Policy>> GetPolicies(Executor& db, const Rurove::model::Query& query,
                                                std::size_t max_bytes = kAnyReplySize);
// NoRows inside "cannot get policy row: ..." when there is no such policy (or one of its
// sub-policies is gone).
Result<Rurove::model::Policy> GetPolicy(Executor& db, std::uint32_t id);
// Writes code, name, description and the three sub-policy ids; the nested sub-policies are
// not read. An id without a sub-policy row, or a code already taken, fails with "cannot create
// policy: ...".
Result<Rurove::model::Policy> CreateOrUpdatePolicy(Executor& db, Rurove::model::Policy policy,
                                                   std::optional<std::uint32_t> id);
Result<Rurove::model::Policy> SetPolicy(Executor& db, Rurove::model::Policy policy);
Result<Rurove::model::Policy> UpdatePolicy(Executor& db, Rurove::model::Policy policy, std::uint32_t id);
Status DeletePolicy(Executor& db, std::uint32_t id);

// ---- Account lock-out sub-policies ------------------------------------------------------------

Result<Page<Rurove::model::PolicyAccount>> GetPolicyAccounts(Executor& db, const Rurove::model::Query& query,
                                                             std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::PolicyAccount> GetPolicyAccount(Executor& db, std::uint32_t id);
Result<Rurove::model::PolicyAccount> CreateOrUpdatePolicyAccount(Executor& db, Rurove::model::PolicyAccount policy,
                                                                 std::optional<std::uint32_t> id);
Result<Rurove::model::PolicyAccount> SetPolicyAccount(Executor& db, Rurove::model::PolicyAccount policy);
Result<Rurove::model::PolicyAccount> UpdatePolicyAccount(Executor& db, Rurove::model::PolicyAccount policy,
                                                         std::uint32_t id);
Status DeletePolicyAccount(Executor& db, std::uint32_t id);

// ---- Password sub-policies ------------------------------------------------------------------

Result<Page<Rurove::model::PolicyPassword>> GetPolicyPasswords(Executor& db, const Rurove::model::Query& query,
                                                               std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::PolicyPassword> GetPolicyPassword(Executor& db, std::uint32_t id);
Result<Rurove::model::PolicyPassword> CreateOrUpdatePolicyPassword(Executor& db, Rurove::model::PolicyPassword policy,
                                                                   std::optional<std::uint32_t> id);
Result<Rurove::model::PolicyPassword> SetPolicyPassword(Executor& db, Rurove::model::PolicyPassword policy);
Result<Rurove::model::PolicyPassword> UpdatePolicyPassword(Executor& db, Rurove::model::PolicyPassword policy,
                                                           std::uint32_t id);
Status DeletePolicyPassword(Executor& db, std::uint32_t id);

// ---- Inactivity sub-policies ----------------------------------------------------------------

Result<Page<Rurove::model::PolicySecurity>> GetPolicySecurities(Executor& db, const Rurove::model::Query& query,
                                                                std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::PolicySecurity> GetPolicySecurity(Executor& db, std::uint32_t id);
Result<Rurove::model::PolicySecurity> CreateOrUpdatePolicySecurity(Executor& db, Rurove::model::PolicySecurity policy,
                                                                   std::optional<std::uint32_t> id);
Result<Rurove::model::PolicySecurity> SetPolicySecurity(Executor& db, Rurove::model::PolicySecurity policy);
Result<Rurove::model::PolicySecurity> UpdatePolicySecurity(Executor& db, Rurove::model::PolicySecurity policy,
                                                           std::uint32_t id);
Status DeletePolicySecurity(Executor& db, std::uint32_t id);

// ---- Profiles -------------------------------------------------------------------------------

Result<Page<Rurove::model::Profile>> GetProfiles(Executor& db, const Rurove::model::Query& query,
                                                 std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::Profile> GetProfile(Executor& db, std::uint32_t id);
// A code already taken fails with "cannot create profile: ..." (kind Unique).
Result<Rurove::model::Profile> CreateOrUpdateProfile(Executor& db, Rurove::model::Profile profile,
                                                     std::optional<std::uint32_t> id);
Result<Rurove::model::Profile> SetProfile(Executor& db, Rurove::model::Profile profile);
Result<Rurove::model::Profile> UpdateProfile(Executor& db, Rurove::model::Profile profile, std::uint32_t id);
Status DeleteProfile(Executor& db, std::uint32_t id);

}  // namespace datastore
