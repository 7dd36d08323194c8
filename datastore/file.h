// Stored files: a content with its name, size, content type and digest, an optional
// thumbnail, and the record it belongs to (`object_type`, `object_id`: a user or a log, as the
// caller says; the owner is not checked). Spreadsheet exports travel in the same message but
// are never stored here.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Search on `filename` and `content_type`. Every row comes with its data and thumbnail.
// Deletes are hard.
const Family& FileFamily();

// Without id a new row, with id an update of that row (NoRows inside "cannot update file
// <id>: ..."). `length` and `sha256` (lower-case hex) are computed from `data`, whatever the
// message says; created_at and updated_at are stamped in whole seconds (an update keeps the
// stored created_at); deleted_at is always written NULL, and the answer carries none. The
// thumbnail is stored as given (empty: none). Answers the message as stored, a new file with
// its new id; on update the id becomes the given one. A failed write: "cannot create file:
// ...".
Result<Rurove::model::File> CreateOrUpdateFile(Executor& db, Rurove::model::File file, std::optional<std::uint32_t> id);

}  // namespace datastore
