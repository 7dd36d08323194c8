// Entities: the shared head of every identity (type, outside origin, code, number, thumbnail,
// validity, stamps). Users are written through user.h; this family reads and writes the
// `entity` table alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Rurove/model/entity.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Type and number are written as given (no number is allocated here); deleted_at is always
// written empty. An update leaves the message's id as given.
const Family& EntityFamily();

// The highest number of all entity rows plus 1 (1 in an empty store). Numbers are shared by
// every kind of entity.
Result<std::uint32_t> GetEntityNextNumber(Executor& db);

}  // namespace datastore
