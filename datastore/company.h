// A person's company data (one identity_company row, keyed by the identity's id) and the
// three catalogues it points into: categories, contracts and places.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Company data of persons that have an entity row. `code` is the person's code; `category`,
// `place` and `contract` are always present (id, code and name; never a description), empty
// when the reference is NULL or names no row, and the reference ids read 0 for NULL.
const Family& UserCompanyFamily();
// The catalogues. A create returns the record with its new id; an update returns it with the
// id it came with. Deleting an entry sets the references to it to NULL.
const Family& UserCompanyCategoryFamily();
const Family& UserCompanyContractFamily();
const Family& UserCompanyPlaceFamily();

// Without id a new row keyed by the record's own id (the store generates none); with id an
// update of that row, which keeps its key (NoRows inside "cannot update user company <id>:
// ..." when it is not there). A reference id of 0 is stored as NULL; `code` and the embedded
// records are ignored. The record comes back unchanged.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::UserCompany> CreateOrUpdateUserCompany(Executor& db, Rurove::model::UserCompany c,
                                                             std::optional<std::uint32_t> id,
                                                             const Rurove::model::UserCompany* stored = nullptr);

}  // namespace datastore
