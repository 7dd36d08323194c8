// The issue service: issues posted by the people within the caller's user groups, listed,
// exported, read, written with the caller as their poster, deleted and closed.
#pragma once

#include <cstdint>
#include <string_view>

#include <grpcpp/support/status.h>

#include "Rurove/model/issue.pb.h"
#include "api/record/person.h"
#include "api/record/service.h"
#include "datastore/executor.h"
#include "model/caller.h"

namespace api::issues {

inline constexpr std::string_view kNotFound = "Issue not found";

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

// Whether the issue lies within the caller's reach: its poster lies within the caller's groups.
inline constexpr auto& Within = record::person::Within<Rurove::model::Issue, &Rurove::model::Issue::poster_id>;

// Reduces each person the issue names (poster, receiver, assigned) who lies outside the
// caller's groups to its id: a reply carries no record of a person the caller cannot reach.
datastore::Status Narrow(const model::Caller& caller, datastore::Executor& db, Rurove::model::Issue& issue);

// The stored issue `id` when it exists and lies within the caller's reach; NOT_FOUND kNotFound
// otherwise (the comment service names its issue through this).
[[nodiscard]] grpc::Status GetWithin(const model::Caller& caller, datastore::Executor& db, std::uint32_t id,
                                     Rurove::model::Issue* out = nullptr);

}  // namespace api::issues
