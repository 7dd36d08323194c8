// The seed of a new store: the default security policy with its three sub-policies, the
// profiles ADMIN, SUPER and USER (ids 1, 2 and 3, which the fixed permission rows name), the
// administrator person "1" with its account "admin", and the work code "000".
//
// No password is written: the administrator's credentials are held by the biometric identity
// service, which checks them at login.
#pragma once

#include "datastore/pool.h"

namespace datastore {

// Seeds the store when it holds none of the records the seed writes (no policy, sub-policy,
// profile, person or work code); a store that holds any of them is left as it is. All records
// are written in one transaction: a failure leaves none of them, and the next call seeds again.
// Stops at the first failure with "could not init <record>: ...".
Status Seed(Pool& pool);

}  // namespace datastore
