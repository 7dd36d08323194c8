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
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Policies. A policy whose sub-policy row is missing is neither listed nor counted, and its
// single read fails with NoRows inside "cannot get policy row: ...". The search matches the
// policy's own code and name. A write stores code, name, description and the three sub-policy
// ids; the nested sub-policies are not read. An id without a sub-policy row, or a code already
// taken, fails with "cannot create policy: ...".
const Family& PolicyFamily();
// Account lock-out, password and inactivity sub-policies.
const Family& PolicyAccountFamily();
const Family& PolicyPasswordFamily();
const Family& PolicySecurityFamily();
// Profiles. A code already taken fails with "cannot create profile: ..." (kind Unique).
const Family& ProfileFamily();

}  // namespace datastore
