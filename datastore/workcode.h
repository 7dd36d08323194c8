// Work codes: what a person keys in at a terminal with a punch. Logs name a work code by its
// `number`.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Every column takes the message's value as it stands, empty texts included. An update leaves
// the message's id as given.
const Family& WorkcodeFamily();

}  // namespace datastore
