// The end of the tokens a person's login issued until now, for every change after which they
// are not to act for its account any more.
#pragma once

#include <cstdint>

#include <grpcpp/support/status.h>

#include "datastore/executor.h"

namespace api::accountrights {

// Every token the person's login issued until now stops acting for its account
// (datastore::EndTokensAt): after what it logs in with changed, before its account goes, or
// when it gains rights. Tokens carry whole seconds: when the login issued one within this very
// second, the change takes effect with the next, and a login after it waits for that second
// (the login, not the change, waits). OK for a person without an account; INTERNAL with the
// store's text.
[[nodiscard]] grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person);

}  // namespace api::accountrights
