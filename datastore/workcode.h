// Work codes: what a person keys in at a terminal with a punch. Logs name a work code by its
// `number`.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"

namespace datastore {

const Family& WorkcodeFamily();

Result<Page<Rurove::model::Workcode>> GetWorkcodes(Executor& db, const Rurove::model::Query& query,
                                                   std::size_t max_bytes = kAnyReplySize);
// NoRows inside "cannot get workcode row: ..." when there is no such id.
Result<Rurove::model::Workcode> GetWorkcode(Executor& db, std::uint32_t id);
// Without id a new row, with id an update of that row (NoRows inside "cannot update workcode
// <id>: ..." when it is not there). Every column takes the message's value as it stands,
// empty texts included. An update leaves the message's id as given.
Result<Rurove::model::Workcode> CreateOrUpdateWorkcode(Executor& db, Rurove::model::Workcode w,
                                                       std::optional<std::uint32_t> id);
Result<Rurove::model::Workcode> SetWorkcode(Executor& db, Rurove::model::Workcode w);
Result<Rurove::model::Workcode> UpdateWorkcode(Executor& db, Rurove::model::Workcode w, std::uint32_t id);
// A missing id succeeds.
Status DeleteWorkcode(Executor& db, std::uint32_t id);

}  // namespace datastore
