// The marks by which a credential write or a removal of a person's credentials is known in the
// store, to every process that shares it.
#pragma once

#include <string>

#include "datastore/executor.h"

namespace api::accountrights {

// A mark no other write or removal has: of this process's clock, a place and the system's
// randomness, digested.
datastore::Result<std::string> NewMark();

}  // namespace api::accountrights
