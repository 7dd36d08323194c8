// The one door of every API call.
//
// Services register typed handlers by full method name; every call, whether it came in over gRPC
// (grpc_host.h) or from the REST gateway in process, goes through Invoke and so through the same
// chain: request log, recovery, token check (or the service's AuthFuncOverride), authorisation,
// handler.
//
//   void Things::Register(server::Dispatcher& registry) {
//     const auto& svc = server::ServiceOf("shop.Things");
//     registry.Unary<GetThingRequest, Thing>(svc.FindMethodByName("GetThing"), &Things::GetThing, this);
//   }
//
// A handler is `grpc::Status Svc::Method(server::Call&, const Req&, Resp&)`. A service that offers
// `grpc::Status AuthFuncOverride(server::Call&, std::string_view method)` is authenticated by it
// instead of the token check.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "model/caller.h"
#include "model/context.h"
#include "pkg/config/logger.h"
#include "pkg/server/authz.h"
#include "pkg/server/http.h"
#include "pkg/server/reply_message.h"
#include "pkg/server/token.h"

namespace server {

// Incoming request metadata: lower-case keys; the values of one key stay in arrival order.
using Metadata = std::multimap<std::string, std::string, std::less<>>;
using Deadline = std::optional<std::chrono::system_clock::time_point>;

// The largest reply a gRPC message carries (a signed 32-bit length).
inline constexpr std::size_t kLargestReply = 2147483647;
// What the text of a reply past its bound ends with: what the caller can do instead.
inline constexpr std::string_view kReplyTooLargeAdvice =
    ": page it with `limit` and `start`, export it, or raise server.max_reply_bytes";

// Everything one call carries through the chain. It belongs to the task serving the call.
struct Call {
  std::string method;  // "/shop.Things/GetThing"
  Metadata metadata;
  std::string peer;
  // When the call's waits end: the caller's deadline, or the server's own for a call that
  // brings none (Dispatcher::Options::deadline). It bounds waits for others' work and for
  // outside services, not the reply's own work.
  Deadline deadline;
  // The deadline the caller brought, if any (the request log names only that one).
  Deadline requested;
  model::Context values;  // the token values, after the token check
  config::LogEntry log;   // the call logger with the request-log fields
  // Who calls and what it may do, resolved once by the authorisation step; empty for a method
  // that needs no caller. Services read the caller from here and never from `values`.
  std::optional<model::Caller> caller;
  // The most bytes the reply may take on the way the call came (the transport's limit): work
  // that builds a reply stops once it passes it.
  std::size_t reply_limit = kLargestReply;
  // The token stage has passed already, from the call's headers (Dispatcher::Admit).
  bool admitted = false;
  // The transport takes the reply's wire form (gRPC carries it, REST writes its JSON from it): a
  // handler may then write elements of the reply's last repeated field straight into
  // `reply_tail`, which stands after the bytes of the reply message's other fields, instead of
  // building them as messages.
  bool wire_reply = false;
  std::string reply_tail;
  // A refusal that the client should try again after this long (REST: "Retry-After").
  std::chrono::seconds retry_after{0};

  // The people the named stage holds for this call, from before its rights check through the
  // handler (Dispatcher::SetNamedStage). A thread holds a person once: a service that would hold one of
  // them uses this hold instead.
  std::vector<std::uint32_t> held;
  // The named stage judged the call by its rule's person.
  bool named_judged = false;
  // Set by the named stage while it holds people: lets them go for the rest of the handler (a
  // call to an outside service that stores a credential), and empties `held`. They stay being
  // written until the handler returns, and the handler holds them again for its store write.
  // Another such write of the people that let go earlier ends first: false when it still runs at
  // the call's deadline.
  std::function<bool()> let_go;
  // Set beside `let_go`: once let go, moves the people's turn out of the call, for a call to an
  // outside service that the handler stops waiting for while the service goes on with it. The
  // people stay being written, and their later writes wait, until the handle goes.
  std::function<std::shared_ptr<void>()> keep_turn;

  // Whether the named stage holds `person` for this call.
  bool Holds(std::uint32_t person) const;

  // The first value under key, if any.
  std::optional<std::string_view> First(std::string_view key) const;
  // Every value under key, in arrival order.
  std::vector<std::string_view> Values(std::string_view key) const;
};

// A call's peer as gRPC names it, from the client's "ip:port" ("[ip]:port" for IPv6):
// "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000".
std::string GrpcPeer(std::string_view remote);

// The one rule for memory that calls took: once `bytes` of a reply (its body, or what a call
// refused for its size may have built) are free again, the heap goes back to the system a moment
// later, with what the other calls of the moment freed meanwhile, whatever the size of each
// reply: a burst of small replies gives back as a large one does. Below 64 KiB freed since the
// last give-back nothing is walked, and the heap is walked at most once every half second.
void Freed(std::size_t bytes);
// How many times the rule gave memory back, for tests.
std::uint64_t GiveBacks();

// Drops a written response's body, then Freed: only now, with the body gone from the
// connection, are the pages that the call took free.
void ReleaseBody(Response& response);

struct CallReply {
  grpc::Status status;
  ReplyMessage message;                 // the reply, only when status is OK
  std::string tail = {};                // the wire bytes that follow the message's own (Call::reply_tail)
  std::chrono::seconds retry_after{0};  // Call::retry_after of a refused call
  // The call's token check passed, whatever came of the call after it.
  bool authenticated = false;
};

// One registered method.
struct Method {
  std::string name;  // full method name
  const google::protobuf::MethodDescriptor* descriptor = nullptr;
  const google::protobuf::Message* request_prototype = nullptr;
  const google::protobuf::Message* reply_prototype = nullptr;
  std::function<grpc::Status(Call&, std::string_view)> auth_override;  // empty: the token check
  std::function<grpc::Status(Call&, const google::protobuf::Message&, google::protobuf::Message&)> handler;
  // The method's authorisation rule; null for a method without one (refused to everybody).
  const AuthzRule* rule = nullptr;
  // The service's refusals that come before the named stage's (Dispatcher::BeforeNamedStage); empty:
  // none.
  std::function<grpc::Status(Call&, const google::protobuf::Message&)> before_named_stage;
  // False for a method whose whole chain never waits (no store, no outside service): it runs
  // where its call arrives instead of on the worker pool. See Dispatcher::NeverBlocks.
  bool blocks = true;

  // An empty request message of the method's type.
  std::unique_ptr<google::protobuf::Message> NewRequest() const;
  // Whether a call with a message (or REST body) of `message_bytes` runs on the thread it arrived
  // on: its method never blocks and the message is small enough to decode there at once. One
  // rule for gRPC and REST; the others go to the workers.
  bool RunsInline(std::size_t message_bytes) const { return !blocks && message_bytes <= kInlineMessageBytes; }
  // The largest message decoded on a listener's thread.
  static constexpr std::size_t kInlineMessageBytes = 4096;
};

template <class Svc>
concept HasAuthOverride = requires(Svc& s, Call& c, std::string_view m) {
  { s.AuthFuncOverride(c, m) } -> std::same_as<grpc::Status>;
};

// A service of the generated descriptor pool by full name; throws std::logic_error when the
// service's schema is not linked in.
const google::protobuf::ServiceDescriptor& ServiceOf(std::string_view full_name);

// Fills a call's empty request message; a status other than OK is the call's answer. It may set the most bytes the
// reply may take (Call::reply_limit) once the request says what it asks for (an export carries more than a list).
using BuildRequest = std::function<grpc::Status(google::protobuf::Message& request, std::size_t& reply_limit)>;

// A call as the chain was given it: a request message at hand, or one to build once the caller
// is authenticated.
struct RequestSource {
  const google::protobuf::Message* message = nullptr;
  const BuildRequest* build = nullptr;
};

class Chain;

// See Dispatcher::Options::explain.
using Explain = std::function<void(grpc::Status& answer, bool caller_known)>;

// The INTERNAL text of a call that reaches a person the named stage did not judge (none is set).
inline constexpr std::string_view kNamedNotJudged = "the person this call reaches was not judged";

// The stage between authorisation and handler of every method whose rule names the person or the
// device it reaches (AuthzRule::person, AuthzRule::device): it judges the call by the rule and
// runs `handler` within it, so that what it holds lasts through the handler's commit. The store's
// side provides it.
using NamedStage =
    std::function<grpc::Status(Call& call, const AuthzRule& rule, const google::protobuf::Message& request,
                               const std::function<grpc::Status()>& handler)>;

// A call whose token stage has run from its headers alone.
struct Admission {
  grpc::Status status;         // not OK: the call's answer, logged as the chain logs a call
  std::unique_ptr<Call> call;  // OK: the call as far as the token stage took it
};

class Dispatcher {
 public:
  struct Options {
    std::string scheme = std::string(kBearerScheme);
    std::string token_key;
    // The rules of the methods registered without one (Unary, Generic); a method that has none
    // either way is refused to everybody.
    std::vector<AuthzRule> rules;
    PermissionMapFn permissions;
    TokenCheck::Clock clock;  // Unix seconds for the token check; empty: the system clock
    // The deadline of a call that brings none, from its arrival; zero: such a call has none.
    std::chrono::milliseconds deadline{0};
    // Entered on the call's thread before its authorisation and left after its handler (the
    // handle it gives is dropped then): how the layers below the chain, which know nothing of
    // calls, learn the call's deadline. Empty: nothing.
    std::function<std::shared_ptr<void>(const Call&)> enter;
    // Called on the call's thread, inside what `enter` entered, for a call answered as a failure
    // of the server's own (INTERNAL, UNKNOWN) before its answer is logged: may put in its place
    // what the layers below met (a store that did not answer). `caller_known`: the chain resolved
    // the caller, who may learn the details. Empty: nothing.
    Explain explain;
  };

  explicit Dispatcher(Options options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers a unary method, with its authorisation rule when it brings one (its method name is
  // the descriptor's, whatever `rule` says); throws std::logic_error for a null descriptor,
  // message types that are not the descriptor's, a streaming method, a second registration of
  // the same name or a second rule for it (Options::rules).
  template <class Req, class Resp, class Svc>
  void Unary(const google::protobuf::MethodDescriptor* descriptor,
             grpc::Status (Svc::*handler)(Call&, const Req&, Resp&), Svc* service,
             std::optional<AuthzRule> rule = std::nullopt) {
    Method m;
    m.descriptor = descriptor;
    m.request_prototype = &Req::default_instance();
    m.reply_prototype = &Resp::default_instance();
    m.handler = [service, handler](Call& call, const google::protobuf::Message& request,
                                   google::protobuf::Message& reply) {
      return (service->*handler)(call, static_cast<const Req&>(request), static_cast<Resp&>(reply));
    };
    if constexpr (HasAuthOverride<Svc>) {
      m.auth_override = [service](Call& call, std::string_view method) {
        return service->AuthFuncOverride(call, method);
      };
    }
    add(std::move(m), std::move(rule));
  }

  // Registers a unary method whose request and reply are its descriptor's own generated
  // messages, served by one handler over the base message type (generic forwarding). The same
  // checks as Unary; throws std::logic_error when the message types are not linked in.
  void Generic(const google::protobuf::MethodDescriptor* descriptor,
               std::function<grpc::Status(Call&, const google::protobuf::Message&, google::protobuf::Message&)> handler,
               std::optional<AuthzRule> rule = std::nullopt);

  // Marks a registered method as one whose handler and authentication never wait on anything
  // (no store, no terminal, no outside service, no caller to load): it then runs on the thread
  // its call arrived on, without a hand-off to the workers. Throws std::logic_error for a
  // method that is not registered.
  void NeverBlocks(std::string_view method);

  // Sets the named stage; until it is set, a call's handler runs straight after authorisation.
  // Set before the first call.
  void SetNamedStage(NamedStage stage);
  // Runs `check` after authorisation and before the named stage and the handler of a registered
  // method: what the service refuses before the person the call names is judged, so that a call
  // keeps the answer it has always had. Throws std::logic_error for a method that is not
  // registered.
  void BeforeNamedStage(std::string_view method,
                        std::function<grpc::Status(Call&, const google::protobuf::Message&)> check);

  // Keeps an object (a service, the gRPC adapter) alive as long as the dispatcher.
  template <class T>
  T& Keep(std::unique_ptr<T> object) {
    T& ref = *object;
    kept_.push_back(std::shared_ptr<void>(std::move(object)));
    return ref;
  }

  // The method of a full name, or null.
  const Method* Find(std::string_view method) const;
  // Every method in registration order.
  const std::vector<const Method*>& Methods() const { return order_; }

  // The answer to a method that is not registered, worded as gRPC words it.
  [[nodiscard]] grpc::Status Unknown(std::string_view method) const;

  // Runs one call through the chain. An unknown method answers UNIMPLEMENTED and a request of
  // another type than the method's INTERNAL, both without entering the chain.
  // `reply_limit`: what the transport carries back (Call::reply_limit).
  CallReply Invoke(std::string_view method, const google::protobuf::Message& request, Metadata metadata,
                   std::string peer, Deadline deadline, std::size_t reply_limit = kLargestReply) const;
  CallReply Invoke(const Method& method, const google::protobuf::Message& request, Metadata metadata, std::string peer,
                   Deadline deadline, std::size_t reply_limit = kLargestReply) const;
  // The same, but the request is built by `build` only once the caller is authenticated (the
  // token check or the service's override passed): reading a body costs far more than checking
  // a token, and a call without a valid token must cost no more than its headers. A failure of
  // `build` answers the call and is logged as the call's result. `wire_reply`: the caller takes
  // the reply's tail too (Call::wire_reply).
  CallReply Invoke(const Method& method, const BuildRequest& build, Metadata metadata, std::string peer,
                   Deadline deadline, std::size_t reply_limit = kLargestReply, bool wire_reply = false) const;

  // The token stage of a call (the token check, or the service's override) from its headers,
  // before its request is read: a call without a valid token costs no more than them. An
  // admitted call goes on with the Invoke below once its request is at hand; a refused one is
  // answered with the status, as Invoke would have answered it.
  Admission Admit(const Method& method, Metadata metadata, std::string peer, Deadline deadline) const;
  // The rest of the chain for an admitted call: authorisation and the handler (the token stage
  // is not run again).
  CallReply Invoke(const Method& method, Call&& admitted, const google::protobuf::Message& request,
                   std::size_t reply_limit = kLargestReply) const;

  // The calls inside the chain now, oldest first, each as "<method> from <peer> for <seconds> s".
  std::vector<std::string> Running() const;

 private:
  // One call in the chain, linked into the list of running calls while it is there.
  struct InFlight {
    const Method* method;
    const std::string* peer;
    std::chrono::steady_clock::time_point since;
    InFlight* prev = nullptr;
    InFlight* next = nullptr;
  };

  void add(Method method, std::optional<AuthzRule> rule);
  CallReply run(const Method& method, RequestSource request, Call call) const;

  Call newCall(const Method& method, Metadata metadata, std::string peer, Deadline deadline,
               std::size_t reply_limit) const;

  std::unique_ptr<Chain> chain_;
  std::chrono::milliseconds deadline_;
  std::function<std::shared_ptr<void>(const Call&)> enter_;
  std::map<std::string, std::unique_ptr<Method>, std::less<>> methods_;
  std::vector<const Method*> order_;
  std::set<std::string, std::less<>> services_;
  std::vector<std::shared_ptr<void>> kept_;
  mutable std::mutex running_mutex_;
  mutable InFlight* oldest_ = nullptr;
  mutable InFlight* newest_ = nullptr;
};

}  // namespace server
