// The call chain, outermost first: request log, recovery, token check (or the service's
// override), the request built when it is built late, authorisation, handler. It keeps nothing
// between calls.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "model/status_name.h"
#include "pkg/config/logger.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"

namespace server {

// "OK", "Canceled", ..., "Unauthenticated" (model/status_name.h), as the request log writes them.
using model::CodeName;

// The level of the request-log line for a result code.
config::LogLevel CodeLevel(grpc::StatusCode code);

class Chain {
 public:
  Chain(TokenCheck token, Authorizer authz) : token_(std::move(token)), authz_(std::move(authz)) {}

  CallReply Run(const Method& method, Call& call, RequestSource request) const;

  const Authorizer& authorizer() const { return authz_; }

 private:
  CallReply recover(const Method& method, Call& call, RequestSource request) const;
  CallReply guarded(const Method& method, Call& call, RequestSource request) const;

  TokenCheck token_;
  Authorizer authz_;
};

}  // namespace server
