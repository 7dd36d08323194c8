// The login: a user name and password for a bearer token.
//
// The store maps the user name to the user's id; the biometric identity service judges the
// password. The account-lock policy of the account's security policy applies: wrong passwords
// are counted, and an account at its threshold is refused, without its password being checked,
// until its lock has run out. Every refusal after the user name takes the road of a wrong
// password (a check at the service), so that its time does not tell which names exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Rurove/api/oauth/oauth.pb.h"
#include "pkg/server/dispatcher.h"

namespace datastore {
class Store;
}

namespace api::oauth {

// The one text of every refused login: an unknown user name, a wrong or empty password and a
// locked account cannot be told apart.
inline constexpr std::string_view kRefused = "Usuario o contraseña Invalidos";

// The RESOURCE_EXHAUSTED text of a login from an address that failed too many lately.
inline constexpr std::string_view kTooManyFailures = "too many failed logins from this address; try again later";

class LoginBudget;

class Oauth {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  // `store` holds the accounts (none: every login answers "database has not been
  // instanciated"); `key` signs the tokens (server.token_key); `clock`, a test's: what the
  // login's lock is judged at and its token issued at. Empty: the store's clock (datastore::
  // StoreClock), in the store's statements and in the token, so that a server whose own clock is
  // off judges and stamps as every other server on the store does.
  Oauth(std::shared_ptr<datastore::Store> store, std::string key, Clock clock = {});
  ~Oauth();

  void Register(server::Dispatcher& registry);

  // Within the failed logins' budget of the caller's address.
  [[nodiscard]] grpc::Status Login(server::Call& call, const Rurove::api::oauth::LoginRequest& request,
                                   Rurove::api::oauth::LoginResponse& reply);

  // The login needs no token; one that is sent is not examined.
  [[nodiscard]] grpc::Status AuthFuncOverride(server::Call& call, std::string_view method);

  const std::string scheme;
  const std::string key;

 private:
  // `failed`: the login was refused as a failure of its caller (a wrong password, an unknown
  // name, a locked account).
  [[nodiscard]] grpc::Status Check(server::Call& call, const Rurove::api::oauth::LoginRequest& request,
                                   Rurove::api::oauth::LoginResponse& reply, bool& failed);

  // The second a token issued now carries.
  std::int64_t TokenSeconds() const;
  // Waits until TokenSeconds() reaches `second`.
  void SleepUntilSecond(std::int64_t second) const;

  std::shared_ptr<datastore::Store> store_;
  Clock clock_;
  std::unique_ptr<LoginBudget> budget_;
};

}  // namespace api::oauth
