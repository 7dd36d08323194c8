#include "api/oauth/oauth.h"

#include <chrono>
#include <thread>

#include "api/accountrights/end_tokens.h"
#include "api/accountrights/judge.h"
#include "api/oauth/login_budget.h"
#include "api/oauth/login_turns.h"

#include "datastore/accountlock.h"
#include "datastore/store.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/login.h"
#include "pkg/server/client_address.h"
#include "pkg/server/status.h"
#include "pkg/server/token.h"
#include "pkg/server/workers.h"

namespace api::oauth {
namespace {

namespace accountrights = ::api::accountrights;

[[nodiscard]] grpc::Status Refused() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kRefused));
}

[[nodiscard]] grpc::Status DeadlineExceeded() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

// A failure of the biometric service is an internal one, but a call refused its turn to wait on
// the service (too many wait already) is told to come back, as every such call is, and one the
// service did not answer within its bound is past its deadline, as a write would be.
[[nodiscard]] grpc::Status ServiceFailed(const rurivuruz::Error& error) {
  if (error.has_status() && error.status().error_code() == grpc::StatusCode::UNAVAILABLE &&
      error.status().error_message() == server::kOutsideBusy)
    return error.status();
  if (error.has_status() && error.status().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    return DeadlineExceeded();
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

// The refusal after a check, as a failure of the caller's address when it is one (a failure of
// the service is none).
[[nodiscard]] grpc::Status FailedAfterACheck(server::Call& call, const std::string& username,
                                             const std::string& password, bool& failed) {
  grpc::Status status = RefusedAfterACheck(call, username, password);
  failed = status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
  return status;
}

// The concurrent logins of each account.
LoginTurns& turns() {
  static LoginTurns t;
  return t;
}

// The failed logins an address may have: two a second, ten at once.
constexpr double kFailuresPerSecond = 2, kFailuresAtOnce = 10;

// The call's deadline on the steady clock, which the waits take (the call has one: Login).
std::chrono::steady_clock::time_point steadyDeadline(const server::Call& call) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                *call.deadline - std::chrono::system_clock::now());
}

// Room in a reservation's time bound, past the call's deadline, for the check's end.
constexpr std::chrono::seconds kReservationSlack{5};

// How often a right password is checked again after a change of its login beside the check.
constexpr int kRechecks = 3;

// A login's reserved check, given back when the login ends without a check counted (a failure
// of the service or of the store is no wrong password).
// `at`: the time the lock is judged at, nullopt for the store's clock (a test's clock otherwise).
struct Reservation {
  Reservation(datastore::Pool& p, std::uint32_t a, std::optional<datastore::DateTime> (*when)(const Oauth::Clock&),
              const Oauth::Clock& c, std::uint64_t i)
      : pool(p), account(a), judged_at(when), clock(c), id(i) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (id != 0) (void)End(datastore::CheckEnd::kNone);
  }
  datastore::Result<datastore::AccountLock> End(datastore::CheckEnd end) {
    const std::uint64_t check = std::exchange(id, 0);
    return datastore::EndLoginCheck(pool, account, check, end, judged_at(clock));
  }
  // A right password's end, in the transaction that notes its token.
  datastore::Result<datastore::RightLogin> EndRight(const datastore::LoginStamp& seen, std::int64_t token_at) {
    const std::uint64_t check = std::exchange(id, 0);
    return datastore::EndRightLogin(pool, account, check, seen, token_at, judged_at(clock));
  }
  datastore::Pool& pool;
  const std::uint32_t account;
  std::optional<datastore::DateTime> (*const judged_at)(const Oauth::Clock&);
  const Oauth::Clock& clock;
  std::uint64_t id;
};

// The time a login's lock is judged at: the store's clock, in the statements (nullopt), unless a
// test gave a clock of its own.
std::optional<datastore::DateTime> JudgedAt(const Oauth::Clock& clock) {
  if (!clock) return std::nullopt;
  return datastore::DateTime{std::chrono::seconds(clock())};
}

}  // namespace

std::int64_t Oauth::TokenSeconds() const {
  if (clock_) return clock_();
  if (store_) return store_->clock().UnixSeconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Oauth::SleepUntilSecond(std::int64_t second) const {
  if (clock_) {
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
    return;
  }
  const auto now = store_->clock().UnixMs();
  if (std::chrono::seconds(second) > now) std::this_thread::sleep_for(std::chrono::seconds(second) - now);
}

Oauth::Oauth(std::shared_ptr<datastore::Store> store, std::string token_key, Clock clock)
    : scheme(server::kBearerScheme),
      key(std::move(token_key)),
      store_(std::move(store)),
      clock_(std::move(clock)),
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
  // Every wait of the login ends by the call's deadline; one that brings none has the server's.
  if (!call.deadline) call.deadline = std::chrono::system_clock::now() + rurivuruz::kCallDeadline;
  // Refused before anything is looked up, so that the refusal tells nothing of the name. Of one
  // address no more are checked at once than its share of the slots for waiting on the service
  // holds: a right login of the address then waits its turn, and is never refused a slot.
  const std::string address = server::ClientAddress(call);
  const auto admitted =
      budget_->Admit(address, std::chrono::steady_clock::now(), steadyDeadline(call), server::Workers::OwnerShare());
  if (admitted.state == LoginBudget::Admission::kRefused) {
    call.retry_after = std::chrono::ceil<std::chrono::seconds>(admitted.wait);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kTooManyFailures));
  }
  if (admitted.state == LoginBudget::Admission::kDeadline) return DeadlineExceeded();
  // Only a wrong password, an unknown name or a locked account count against the address: a
  // right login refused for what happened beside it, a failure of the store or of the service,
  // a deadline, never do.
  bool failed = false;
  grpc::Status status;
  {
    // One address holds at most its share of the slots for waiting on the service.
    const server::Workers::Owner owner(address);
    status = Check(call, request, reply, failed);
  }
  budget_->Done(address, failed, std::chrono::steady_clock::now());
  return status;
}

grpc::Status Oauth::Check(server::Call& call, const Rurove::api::oauth::LoginRequest& request,
                          Rurove::api::oauth::LoginResponse& reply, bool& failed) {
  if (!store_) return server::Internal(std::string(datastore::kNotInstantiated));
  datastore::Pool& db = store_->db();

  // No password matches an empty one; the service is not asked.
  if (request.password().empty()) {
    failed = true;
    return Refused();
  }

  auto id = datastore::GetUserIDByUsername(db, request.username());
  if (!id) {
    // Nothing is counted for a name without an account: there is no account to lock, and no
    // password can let it in.
    if (id.error().Is(datastore::ErrorKind::NoRows))
      return FailedAfterACheck(call, request.username(), request.password(), failed);
    return server::Internal(id.error().text);
  }
  const std::string code = std::to_string(*id);

  // A check in progress is no failure yet: the account is refused as locked only on the
  // failures counted. Its check is reserved in the store, under the account's row, so that no
  // more checks run at once, in all the servers on the store, than it may still fail before it
  // locks; the logins beyond wait their turn, up to their deadline (holding a slot for waiting
  // outside, as the checks they wait for do), then ask again.
  const auto until = steadyDeadline(call);
  // A reservation counts while this server's lease lives (a server that died frees its room
  // within the lease's bound) and never past the call's deadline (with some room for its end), on
  // the store's clock, which every server counts it on.
  auto holder = store_->holder();
  if (!holder) return server::Internal(holder.error().text);
  const auto bound =
      std::chrono::ceil<std::chrono::seconds>(*call.deadline - std::chrono::system_clock::now()) + kReservationSlack;
  std::uint64_t check = 0;
  // Where the login stood before its password is checked, read with the reservation: a change
  // of what it logs in with, or of its rights, made while the service checks it (here or in
  // another process) refuses the token below, and one made after ends it
  // (accountrights::EndTokens). The login holds nothing while it waits on the service.
  std::optional<datastore::LoginStamp> seen;
  server::Workers::Outside waiting;
  const LoginTurns::Turn turn = turns().Take(
      *id,
      [&] {
        LoginTurns::Look look;
        auto reserved = datastore::ReserveLoginCheck(db, *id, bound, *holder, JudgedAt(clock_));
        if (!reserved) {
          look.error = reserved.error().text;
          return look;
        }
        look.locked = reserved->state == datastore::LoginCheck::kLocked;
        look.taken = reserved->state == datastore::LoginCheck::kTaken;
        look.reserved = look.taken && reserved->id != 0;
        look.running = reserved->running;
        look.mark = reserved->mark;
        if (look.taken) {
          check = reserved->id;
          seen = reserved->stamp;
        }
        return look;
      },
      until,
      [&waiting] {
        waiting = server::Workers::WaitOutside();
        return static_cast<bool>(waiting);
      });
  // Given back before the turn is let go, so that the logins waiting find it ended in the store.
  Reservation held(db, *id, JudgedAt, clock_, check);
  switch (turn.state) {
    case LoginTurns::kTaken: break;
    case LoginTurns::kLocked:
      call.log.Warn("login refused: account ", code, " is locked");
      return FailedAfterACheck(call, request.username(), request.password(), failed);
    // Only when the slots for waiting outside are all taken: a call there would be refused too.
    case LoginTurns::kBusy: return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
    case LoginTurns::kDeadline: return DeadlineExceeded();
    case LoginTurns::kFailed: return server::Internal(turn.error);
  }
  waiting = {};
  // Tokens carry the store's time, which tokens_from is stamped on and every server checks them by.
  const std::int64_t now_seconds = TokenSeconds();

  // The service holds the password under the account's own name: asking it with the name as
  // typed ("ADMIN", " admin") would refuse a right password and count it as a failure.
  auto account = datastore::GetUserAccount(db, *id);
  if (!account) return server::Internal(account.error().text);
  // Whether the service accepts the password and its judgement lets it act (nullopt inside: it
  // was accepted, and the judgement could not be made).
  auto check_password = [&]() -> std::expected<bool, grpc::Status> {
    auto checked = rurivuruz::CheckLogin(code, account->username(), request.password(), call.deadline);
    // A failure of the service is not a wrong password: nothing is counted.
    if (!checked) return std::unexpected(ServiceFailed(checked.error()));
    if (!checked->has_value()) return false;
    // A password acts only with the rights its writer covered; one that may not is answered as a
    // wrong one, so that the answer tells nothing more, and is removed.
    auto covered = accountrights::PasswordsCovered(*store_, *id, call.deadline, **checked);
    // A judgement that could not be made is no wrong password either: nothing is counted.
    if (!covered) {
      call.log.Error("login of account ", code, " not judged: ", covered.error().error_message());
      return std::unexpected(covered.error());
    }
    if (*covered == accountrights::Covered::kNone) {
      call.log.Warn("login refused: the password of account ", code, " has no writer that covers it");
      return false;
    }
    if (*covered == accountrights::Covered::kSome) {
      auto again = rurivuruz::GetLoginID(code, account->username(), request.password(), call.deadline);
      if (!again) return std::unexpected(ServiceFailed(again.error()));
      return *again;
    }
    return true;
  };
  auto judged = check_password();
  if (!judged) return judged.error();
  if (!*judged) {
    // Counted as the reservation is given back, before the turn ends, so that the logins waiting
    // for it find the account locked.
    auto ended = held.End(datastore::CheckEnd::kWrong);
    if (!ended) return server::Internal(ended.error().text);
    failed = true;
    if (ended->LockedNow()) call.log.Warn("account ", code, " locked after ", ended->tries, " failed logins");
    return Refused();
  }

  // A change of the login while its password was checked (a write of its credentials beside it,
  // in this server or another) refuses the token of that check: the password is checked again
  // once that write has ended, within the deadline, and only a password the change took away is
  // refused, as a wrong one but not counted (it was right when it was checked).
  std::int64_t at = now_seconds;
  for (int recheck = 0;; ++recheck) {
    // Tokens carry whole seconds, and a change of the login refuses those of its own second: a
    // login that follows one within that second waits for the next, rather than the change.
    if (const auto from = seen->tokens_from; from && *from > at && *from - at <= 1) {
      at = *from;
      SleepUntilSecond(at);
    }
    // A change of the login within this same second must know that a token of it came first.
    bool noted = false;
    if (recheck == 0) {
      // The reservation given back, the count cleared and the token noted in one transaction.
      auto ended = held.EndRight(*seen, at);
      if (!ended) return server::Internal(ended.error().text);
      // Locked by failures counted meanwhile (or an account write): a right password never lets
      // a locked account in. It was right, so nothing is counted.
      if (ended->lock.LockedNow()) {
        call.log.Warn("login refused: account ", code, " was locked while its password was checked");
        return Refused();
      }
      noted = ended->noted;
    } else {
      auto again = datastore::NoteTokenIssuedSince(db, *id, *seen, at);
      if (!again) return server::Internal(again.error().text);
      noted = *again;
    }
    if (noted) break;
    if (recheck == kRechecks) return Refused();
    auto quiet = accountrights::AwaitCredentialWrites(*store_, *id, call.deadline);
    if (!quiet) return quiet.error();
    if (!*quiet) return DeadlineExceeded();
    auto stamp = datastore::GetLoginStamp(db, *id);
    if (!stamp) return server::Internal(stamp.error().text);
    seen = *stamp;
    auto again = check_password();
    if (!again) return again.error();
    if (!*again) return Refused();
    at = std::max(at, TokenSeconds());
  }
  config::log.Info("User authenticated with id: ", code);
  auto token = server::IssueTokenAt(code, key, at);
  if (!token) return server::Internal(token.error());
  reply.set_access_token(std::move(*token));
  reply.set_token_type(scheme);
  return grpc::Status::OK;
}

}  // namespace api::oauth
