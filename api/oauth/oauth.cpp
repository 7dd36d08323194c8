#include "api/oauth/oauth.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "api/accountrights/judge.h"
#include "api/accountrights/rise.h"
#include "api/oauth/login_budget.h"
#include "api/oauth/login_turns.h"

#include "datastore/accountlock.h"
#include "datastore/store.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/login.h"
#include "pkg/server/status.h"
#include "pkg/server/token.h"
#include "pkg/server/workers.h"

namespace api::oauth {
namespace {

namespace accountrights = ::api::accountrights;

[[nodiscard]] grpc::Status Refused() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kRefused));
}

// A failure of the biometric service is an internal one, but a call refused its turn to wait on
// the service (too many wait already) is told to come back, as every such call is.
[[nodiscard]] grpc::Status ServiceFailed(const rurivuruz::Error& error) {
  if (error.has_status() && error.status().error_code() == grpc::StatusCode::UNAVAILABLE &&
      error.status().error_message() == server::kOutsideBusy)
    return error.status();
  return server::Internal(error.text());
}

// The code asked when no account's own check may take place: no user has the id 0, so no
// account's password is ever checked under it.
constexpr std::string_view kNoAccount = "0";

// The refusal of a name without an account, or of a locked account, after the same road as a
// wrong password: the service is asked with the name given under a code no account has, so the
// answer takes as long, and fails the same way when the service does, whether the name exists,
// is locked or is wrong. What the service answers never lets the caller in.
[[nodiscard]] grpc::Status RefusedAfterACheck(server::Call& call, const std::string& username,
                                              const std::string& password) {
  auto checked = rurivuruz::GetLoginID(kNoAccount, username, password, call.deadline);
  if (!checked) return ServiceFailed(checked.error());
  return Refused();
}

// The concurrent logins of each account, and how long one waits for its turn.
LoginTurns& turns() {
  static LoginTurns t;
  return t;
}
std::atomic<std::int64_t> login_wait_ms{10000};

// The failed logins an address may have: two a second, ten at once.
constexpr double kFailuresPerSecond = 2, kFailuresAtOnce = 10;

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void SetLoginWait(std::chrono::milliseconds wait) { login_wait_ms.store(wait.count()); }

Oauth::Oauth(std::shared_ptr<datastore::Store> store, std::string token_key, Clock clock)
    : scheme(server::kBearerScheme),
      key(std::move(token_key)),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : Clock(SystemSeconds)),
      budget_(std::make_unique<LoginBudget>(kFailuresPerSecond, kFailuresAtOnce)) {}

Oauth::~Oauth() = default;

void Oauth::Register(server::Dispatcher& registry) {
  const auto& service = server::ServiceOf("Rurove.api.oauth.Oauth");
  registry.Unary<Rurove::api::oauth::LoginRequest, Rurove::api::oauth::LoginResponse>(service.FindMethodByName("Login"),
                                                                                      &Oauth::Login, this);
}

grpc::Status Oauth::AuthFuncOverride(server::Call&, std::string_view) { return grpc::Status::OK; }

grpc::Status Oauth::Login(server::Call& call, const Rurove::api::oauth::LoginRequest& request,
                          Rurove::api::oauth::LoginResponse& reply) {
  // Refused before anything is looked up, so that the refusal tells nothing of the name.
  const std::string address = ClientAddress(call.peer);
  if (const auto wait = budget_->Admit(address, std::chrono::steady_clock::now()); wait.count() > 0) {
    call.retry_after = std::chrono::ceil<std::chrono::seconds>(wait);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kTooManyFailures));
  }
  grpc::Status status = Check(call, request, reply);
  const bool refused = status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
  budget_->Done(address, refused, std::chrono::steady_clock::now());
  return status;
}

grpc::Status Oauth::Check(server::Call& call, const Rurove::api::oauth::LoginRequest& request,
                          Rurove::api::oauth::LoginResponse& reply) {
  if (!store_) return server::Internal(std::string(datastore::kNotInstantiated));
  datastore::Pool& db = store_->db();

  // No password matches an empty one; the service is not asked.
  if (request.password().empty()) return Refused();

  auto id = datastore::GetUserIDByUsername(db, request.username());
  if (!id) {
    // Nothing is counted for a name without an account: there is no account to lock, and no
    // password can let it in.
    if (id.error().Is(datastore::ErrorKind::NoRows))
      return RefusedAfterACheck(call, request.username(), request.password());
    return server::Internal(id.error().text);
  }
  const std::string code = std::to_string(*id);

  // A check in progress is no failure yet: the account is refused as locked only on the
  // failures counted. No more checks run at once than it may still fail before it locks; the
  // logins beyond wait for one to end (holding a slot for waiting outside, as the checks they
  // wait for do), then look again.
  std::optional<std::chrono::steady_clock::time_point> until;
  if (call.deadline)
    until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   *call.deadline - std::chrono::system_clock::now());
  server::Workers::Outside waiting;
  const LoginTurns::Turn turn = turns().Take(
      *id,
      [&] {
        LoginTurns::Look look;
        auto lock = datastore::GetAccountLock(db, *id);
        if (!lock) {
          look.error = lock.error().text;
          return look;
        }
        const datastore::DateTime at{std::chrono::seconds(clock_())};
        look.locked = lock->Locked(at);
        if (lock->threshold != 0)
          look.left = lock->threshold - std::min(lock->threshold, lock->TriesAfterFailure(at) - 1);
        return look;
      },
      std::chrono::milliseconds(login_wait_ms.load()), until,
      [&waiting] {
        waiting = server::Workers::WaitOutside();
        return static_cast<bool>(waiting);
      });
  switch (turn.state) {
    case LoginTurns::kTaken: break;
    case LoginTurns::kLocked:
      call.log.Warn("login refused: account ", code, " is locked");
      return RefusedAfterACheck(call, request.username(), request.password());
    case LoginTurns::kTimedOut: return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
    case LoginTurns::kDeadline: return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    case LoginTurns::kFailed: return server::Internal(turn.error);
  }
  waiting = {};
  const std::int64_t now_seconds = clock_();

  // Where the login stood before its password is checked: a change of what it logs in with, or
  // of its rights, made while the service checks it (here or in another process) refuses the
  // token below, and one made after ends it (accountrights::EndTokens). The login holds nothing
  // while it waits on the service.
  auto seen = datastore::GetLoginStamp(db, *id);
  if (!seen) {
    (void)datastore::ReleaseLoginAttempt(db, *id);
    return server::Internal(seen.error().text);
  }
  // The service holds the password under the account's own name: asking it with the name as
  // typed ("ADMIN", " admin") would refuse a right password and count it as a failure.
  auto account = datastore::GetUserAccount(db, *id);
  if (!account) return server::Internal(account.error().text);
  auto checked = rurivuruz::CheckLogin(code, account->username(), request.password(), call.deadline);
  // A failure of the service is not a wrong password: nothing is counted.
  if (!checked) return ServiceFailed(checked.error());
  bool accepted = checked->has_value();
  if (accepted) {
    // A password acts only with rights its writer holds now; one that may not is answered as a
    // wrong one, so that the answer tells nothing more, and is removed.
    auto covered = accountrights::PasswordsCovered(*store_, *id, call.deadline, **checked);
    // A judgement that could not be made is no wrong password either: nothing is counted.
    if (!covered) {
      call.log.Error("login of account ", code, " not judged: ", covered.error().error_message());
      return covered.error();
    }
    if (*covered == accountrights::Covered::kNone) {
      call.log.Warn("login refused: the password of account ", code, " has no writer that covers it");
      accepted = false;
    } else if (*covered == accountrights::Covered::kSome) {
      auto again = rurivuruz::GetLoginID(code, account->username(), request.password(), call.deadline);
      if (!again) return ServiceFailed(again.error());
      accepted = *again;
    }
  }
  if (!accepted) {
    // Counted before the turn ends, so that the logins waiting for it find the account locked.
    const datastore::DateTime failed_at{std::chrono::seconds(clock_())};
    auto counted = datastore::RecordLoginFailure(db, *id, failed_at);
    if (!counted) return server::Internal(counted.error().text);
    if (counted->Locked(failed_at)) call.log.Warn("account ", code, " locked after ", counted->tries, " failed logins");
    return Refused();
  }
  if (auto cleared = datastore::RecordLoginSuccess(db, *id); !cleared) return server::Internal(cleared.error().text);

  config::log.Info("User authenticated with id: ", code);
  // Tokens carry whole seconds, and a change of the login refuses those of its own second: a
  // login that follows one within that second waits for the next, rather than the change.
  std::int64_t at = now_seconds;
  if (const auto from = seen->tokens_from; from && *from > at && *from - at <= 1) {
    at = *from;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
  }
  // A change of the login within this same second must know that a token of it came first.
  auto noted = datastore::NoteTokenIssuedSince(db, *id, *seen, at);
  if (!noted) return server::Internal(noted.error().text);
  if (!*noted) return Refused();
  auto token = server::IssueTokenAt(code, key, at);
  if (!token) return server::Internal(token.error());
  reply.set_access_token(std::move(*token));
  reply.set_token_type(scheme);
  return grpc::Status::OK;
}

}  // namespace api::oauth
