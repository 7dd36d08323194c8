// User photos: the thumbnail of a user's entity row, read and written alone, as User messages
// that carry only id, code and thumbnail. A photo exists only with its user, so there is no
// create.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Every entity row with its photo.
const Family& UserPhotoFamily();

// Always fails: "SetUserPhoto not suported".
Result<Rurove::model::User> SetUserPhoto(Executor& db, Rurove::model::User user);
// Replaces the photo of entity `id` with the message's (empty clears it) and nothing else;
// returns id, the stored code and the new photo. NoRows inside "cannot update user photo
// <id>: ..." when there is no such row. Without id it refuses as SetUserPhoto does.
Result<Rurove::model::User> CreateOrUpdateUserPhoto(Executor& db, const Rurove::model::User& user,
                                                    std::optional<std::uint32_t> id);
// Clears the photo; a missing id succeeds.
Status DeleteUserPhoto(Executor& db, std::uint32_t id);

}  // namespace datastore
