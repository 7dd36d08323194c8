// The call chain, outermost first: request log, recovery, token check (or the service's
// override), the request built when it is built late, authorisation, the named stage, handler.
// It keeps nothing between calls.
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
  // The token stage alone, from the call's headers, under the same log and recovery: OK marks
  // the call admitted (Run then goes on after the stage); a refusal is logged as Run logs it.
  [[nodiscard]] grpc::Status Admit(const Method& method, Call& call) const;

  const Authorizer& authorizer() const { return authz_; }
  Authorizer& authorizer() { return authz_; }
  void SetNamedStage(NamedStage stage) { named_stage_ = std::move(stage); }
  void SetExplain(Explain explain) { explain_ = std::move(explain); }

 private:
  // The request log around `inner`; with `only_failures`, a call that passes writes no line.
  template <class Inner>
  CallReply logged(const Method& method, Call& call, bool only_failures, Inner inner) const;
  // An exception escaping `inner` ends the call as INTERNAL with its text.
  template <class Inner>
  static CallReply recover(Inner inner);
  [[nodiscard]] grpc::Status authenticate(const Method& method, Call& call) const;
  CallReply guarded(const Method& method, Call& call, RequestSource request) const;

  TokenCheck token_;
  Authorizer authz_;
  NamedStage named_stage_;
  Explain explain_;
};

}  // namespace server
