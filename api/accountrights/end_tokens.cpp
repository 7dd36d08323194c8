#include "api/accountrights/end_tokens.h"

#include "api/accountrights/accountrights.h"
#include "datastore/useraccount.h"

namespace api::accountrights {

grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person) {
  // A token of this very second came before the change, and tokens carry whole seconds: the
  // change then takes effect with the next second, and a login after it waits for that second
  // (api/oauth) rather than the change.
  if (auto set = datastore::EndTokensAt(db, person); !set) return Internal(set.error());
  return grpc::Status::OK;
}

}  // namespace api::accountrights
