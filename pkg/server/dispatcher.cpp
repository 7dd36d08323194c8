/*
 * Registers unary handlers under names of the form "/package.Service/Method" and runs calls to
 * them through one chain of checks. Registration ends in add, which completes the method and
 * stores it; Invoke then makes a Call and passes it to run, which lists it among the calls in
 * progress while the chain works. Admit splits this in two, the checks first and the request
 * later. The method maps are read without a lock, so registration must be over before other
 * threads make calls. Apart from that, one process-wide background thread gives memory freed by
 * replies back in delayed rounds.
 */
#include "pkg/server/dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/server/allocator.h"
#include "pkg/server/chain.h"
#include "pkg/server/reply_blocks.h"

namespace server {

// The view points into this call's metadata, so it is valid only while that entry lives. A missing
// key gives nullopt, which differs from a key with an empty value.
std::optional<std::string_view> Call::First(std::string_view key) const {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool Call::Holds(std::uint32_t person) const { return std::find(held.begin(), held.end(), person) != held.end(); }

// A key may occur more than once in the metadata; equal_range finds all its entries, and none
// gives an empty list. The views point into the metadata, as with First.
std::vector<std::string_view> Call::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  const auto [first, last] = metadata.equal_range(key);
  for (auto it = first; it != last; ++it) out.emplace_back(it->second);
  return out;
}

std::unique_ptr<google::protobuf::Message> Method::NewRequest() const {
  return std::unique_ptr<google::protobuf::Message>(request_prototype->New());
}

// Looks among the message and service code linked into the program. A miss is a mistake in the
// build or the name, hence an exception and not a status.
const google::protobuf::ServiceDescriptor& ServiceOf(std::string_view full_name) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
  if (service == nullptr) throw std::logic_error("service " + std::string(full_name) + " is not linked in");
  return *service;
}

Dispatcher::Dispatcher(Options options)
    : chain_(std::make_unique<Chain>(
          TokenCheck(std::move(options.scheme), std::move(options.token_key), std::move(options.clock)),
          Authorizer(options.rules, std::move(options.permissions)))),
      deadline_(options.deadline),
      enter_(std::move(options.enter)) {
  chain_->SetExplain(std::move(options.explain));
}

Dispatcher::~Dispatcher() = default;

// All the checks come before the first change to the dispatcher, so a refused registration leaves
// it as it was. The name is derived from the descriptor, replacing whatever the caller put there.
void Dispatcher::add(Method m, std::optional<AuthzRule> rule) {
  if (m.descriptor == nullptr) throw std::logic_error("registration without a method descriptor");
  m.name = "/" + m.descriptor->service()->full_name() + "/" + m.descriptor->name();
  if (m.descriptor->input_type() != m.request_prototype->GetDescriptor() ||
      m.descriptor->output_type() != m.reply_prototype->GetDescriptor())
    throw std::logic_error("handler types do not match " + m.name);
  if (m.descriptor->client_streaming() || m.descriptor->server_streaming())
    throw std::logic_error("streaming method " + m.name + " cannot be registered as unary");
  if (methods_.contains(m.name)) throw std::logic_error("method " + m.name + " registered twice");
  if (rule) {
    rule->method = m.name;
    chain_->authorizer().Add(*rule);
  }
  // Looked up after the Add above, so that a rule passed with this registration is found as well
  // as one the authorizer already had.
  m.rule = chain_->authorizer().Find(m.name);
  // The method lives on the heap, so the raw pointer in order_ stays good when the map below
  // reorganizes itself or takes over the ownership.
  auto owned = std::make_unique<Method>(std::move(m));
  order_.push_back(owned.get());
  services_.insert(owned->descriptor->service()->full_name());
  // A copy, so that the key does not refer into the object whose owner is being moved in the same
  // call.
  const std::string key = owned->name;
  methods_.emplace(key, std::move(owned));
}

void Dispatcher::SetNamedStage(NamedStage stage) { chain_->SetNamedStage(std::move(stage)); }

// The method must be registered already. A second call for the same method replaces the first
// check.
void Dispatcher::BeforeNamedStage(std::string_view method,
                                  std::function<grpc::Status(Call&, const google::protobuf::Message&)> check) {
  auto it = methods_.find(method);
  if (it == methods_.end()) throw std::logic_error("method " + std::string(method) + " is not registered");
  it->second->before_named_stage = std::move(check);
}

void Dispatcher::NeverBlocks(std::string_view method) {
  auto it = methods_.find(method);
  if (it == methods_.end()) throw std::logic_error("method " + std::string(method) + " is not registered");
  it->second->blocks = false;
}

// Registers a method known only by its descriptor: the prototypes come from the generated message
// factory, which gives null for a type it does not know.
void Dispatcher::Generic(
    const google::protobuf::MethodDescriptor* descriptor,
    std::function<grpc::Status(Call&, const google::protobuf::Message&, google::protobuf::Message&)> handler,
    std::optional<AuthzRule> rule) {
  if (descriptor == nullptr) throw std::logic_error("registration without a method descriptor");
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  Method m;
  m.descriptor = descriptor;
  m.request_prototype = factory->GetPrototype(descriptor->input_type());
  m.reply_prototype = factory->GetPrototype(descriptor->output_type());
  if (m.request_prototype == nullptr || m.reply_prototype == nullptr)
    throw std::logic_error("messages of " + descriptor->full_name() + " are not linked in");
  m.handler = std::move(handler);
  add(std::move(m), std::move(rule));
}

// Picks the message for a name that Find missed. For "/a.B/C" the leading slash goes, the last
// slash splits the rest into "a.B" and "C", and the text depends on whether any method of "a.B" is
// registered. A name without an inner slash is malformed.
grpc::Status Dispatcher::Unknown(std::string_view method) const {
  // "/pkg.Service/Method"
  const std::string_view name = method.substr(method.starts_with('/') ? 1 : 0);
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos)
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "malformed method name: " + std::string(method));
  const std::string_view service = name.substr(0, slash);
  if (!services_.contains(service))
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + std::string(service));
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "unknown method " + std::string(name.substr(slash + 1)) + " for service " + std::string(service));
}

const Method* Dispatcher::Find(std::string_view method) const {
  const auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : it->second.get();
}

CallReply Dispatcher::Invoke(std::string_view method, const google::protobuf::Message& request, Metadata metadata,
                             std::string peer, Deadline deadline, std::size_t reply_limit) const {
  const Method* m = Find(method);
  if (m == nullptr) return {Unknown(method), nullptr};
  return Invoke(*m, request, std::move(metadata), std::move(peer), deadline, reply_limit);
}

namespace {

// What replies free is given back a moment after it is freed, and never more than once a moment:
// the pages a burst of calls took are all free only once the last of them is written, and a
// give-back walks the whole heap.
constexpr std::chrono::milliseconds kGiveBackDelay{500};
// Below this much freed since the last give-back, the pages it could free are not worth a walk.
constexpr std::size_t kWorthGivingBack = 64 * 1024;
// Reply blocks kept beyond this much are looked at again a moment after a give-back; a few are
// left to the give-backs that calls bring.
constexpr std::size_t kKeptWorthALook = 1 << 20;

// Collects the sizes of freed replies and lets one thread give the memory back. The mutex guards
// the counters and flags; due_ means that a round is asked for and has not begun its work yet.
class GiveBack {
 public:
  ~GiveBack() {
    {
      // Set under the lock, so that the thread cannot miss it between testing its condition and
      // going to sleep. From then on Freed starts no thread, which lets the join below run without
      // the lock.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Freed(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    freed_ += bytes;
    // Bytes add up over calls: after 40 KiB nothing happens, and 30 KiB more make 70, past the 64
    // KiB bound, so a round is asked for. While one is due, further calls only add to the sum.
    if (freed_ < kWorthGivingBack || due_ || stop_) return;
    due_ = true;
    // Started at the first round needed, so a process that frees little never has this thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || due_; });
      // What the rest of the burst frees meanwhile goes back with it.
      if (stop_ || wake_.wait_for(lock, kGiveBackDelay, [this] { return stop_; })) return;
      // Cleared before the lock is let go: what is freed during the walk counts towards the next
      // round and can ask for it.
      due_ = false;
      freed_ = 0;
      // The walk may take long, and callers of Freed must not wait for it.
      lock.unlock();
      // The reply blocks that no reply took since the last give-back go with the rest; while more
      // are kept, another give-back follows, so that a burst's blocks are all back soon after it.
      const bool kept = TrimReplyBlocks() && KeptReplyBlocks() > kKeptWorthALook;
      // Kept texts are looked at again until none is left: no later call may come to free them.
      const bool texts = TrimReplyTexts();
      GiveBackMemory();
      lock.lock();
      ++count_;
      // Needs no notify, as this same thread tests due_ at the top of the loop. The next round
      // still waits out the delay.
      if (kept || texts) due_ = true;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::size_t freed_ = 0;
  bool due_ = false;
  bool stop_ = false;
  std::uint64_t count_ = 0;
};

// Built at first use, by one thread even when several arrive together, and destroyed at process
// exit, where the destructor joins the thread.
GiveBack& giveBack() {
  static GiveBack g;
  return g;
}

}  // namespace

void Freed(std::size_t bytes) { giveBack().Freed(bytes); }

std::uint64_t GiveBacks() { return giveBack().count(); }

// The size is read before the swap empties the body. The swap also takes the buffer itself out of
// the response, where a clear could leave it allocated.
void ReleaseBody(Response& response) {
  const std::size_t size = response.body.size();
  std::string text;
  text.swap(response.body);
  KeepReplyText(std::move(text));
  Freed(size);
}

// Keeps the caller's own deadline in requested, even when there is none, and puts the one in force
// in deadline. With a default of 30 s and no deadline given, requested stays empty and deadline is
// 30 s from now; a default of zero or less sets none.
Call Dispatcher::newCall(const Method& method, Metadata metadata, std::string peer, Deadline deadline,
                         std::size_t reply_limit) const {
  Call call;
  call.method = method.name;
  call.metadata = std::move(metadata);
  call.peer = std::move(peer);
  call.requested = deadline;
  call.deadline = deadline;
  if (!deadline && deadline_.count() > 0)
    call.deadline =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline_);
  call.reply_limit = reply_limit;
  return call;
}

namespace {

CallReply wrongType(const Method& method, const google::protobuf::Message& request) {
  return {grpc::Status(grpc::StatusCode::INTERNAL,
                       "request of type " + request.GetDescriptor()->full_name() + " for " + method.name),
          nullptr};
}

}  // namespace

std::string GrpcPeer(std::string_view remote) {
  return (remote.starts_with('[') ? "ipv6:" : "ipv4:") + std::string(remote);
}

CallReply Dispatcher::Invoke(const Method& method, const google::protobuf::Message& request, Metadata metadata,
                             std::string peer, Deadline deadline, std::size_t reply_limit) const {
  // Handlers are registered for one message type, so a request of another type must stop here,
  // before the chain sees it.
  if (request.GetDescriptor() != method.request_prototype->GetDescriptor()) return wrongType(method, request);
  return run(method, {.message = &request},
             newCall(method, std::move(metadata), std::move(peer), deadline, reply_limit));
}

// Passes the builder on instead of a message, so there is no request yet whose type could be
// compared here.
CallReply Dispatcher::Invoke(const Method& method, const BuildRequest& build, Metadata metadata, std::string peer,
                             Deadline deadline, std::size_t reply_limit, bool wire_reply) const {
  Call call = newCall(method, std::move(metadata), std::move(peer), deadline, reply_limit);
  call.wire_reply = wire_reply;
  return run(method, {.build = &build}, std::move(call));
}

// First half of a split call: the checks run before the request is there. The limit on the reply
// is a placeholder until the second half sets the real one, while the default deadline already
// counts from here.
Admission Dispatcher::Admit(const Method& method, Metadata metadata, std::string peer, Deadline deadline) const {
  auto call = std::make_unique<Call>(newCall(method, std::move(metadata), std::move(peer), deadline, kLargestReply));
  grpc::Status status = chain_->Admit(method, *call);
  if (!status.ok()) return {std::move(status), nullptr};
  return {grpc::Status::OK, std::move(call)};
}

// Second half, which uses up the admitted call. The method must be the one it was admitted for;
// only the request's type is compared.
CallReply Dispatcher::Invoke(const Method& method, Call&& admitted, const google::protobuf::Message& request,
                             std::size_t reply_limit) const {
  if (request.GetDescriptor() != method.request_prototype->GetDescriptor()) return wrongType(method, request);
  admitted.reply_limit = reply_limit;
  return run(method, {.message = &request}, std::move(admitted));
}

CallReply Dispatcher::run(const Method& method, RequestSource request, Call call) const {
  // The list entry lives on this stack frame and points at the peer in the call parameter, which
  // outlives it. Linking a call therefore allocates nothing.
  InFlight self{&method, &call.peer, std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(running_mutex_);
    self.prev = newest_;
    (newest_ ? newest_->next : oldest_) = &self;
    newest_ = &self;
  }
  // Takes the entry out on every way out, an exception included. Being declared after the entry,
  // it is destroyed first, so the list never holds a pointer to a dead one. A missing neighbour
  // means an end of the list, and then oldest_ or newest_ moves instead.
  struct Unlink {
    const Dispatcher& d;
    InFlight& self;
    ~Unlink() {
      std::lock_guard lock(d.running_mutex_);
      (self.prev ? self.prev->next : d.oldest_) = self.next;
      (self.next ? self.next->prev : d.newest_) = self.prev;
    }
  } unlink{*this, self};
  CallReply reply;
  {
    // Held just for the chain's run: what enter_ returned is let go at the end of this block,
    // before the reply is completed.
    const std::shared_ptr<void> entered = enter_ ? enter_(call) : nullptr;
    reply = chain_->Run(method, call, request);
  }
  if (reply.status.ok()) reply.tail = std::move(call.reply_tail);
  if (!reply.status.ok()) reply.retry_after = call.retry_after;
  // A token of ours whose caller the chain then refuses (unknown, revoked) proves nothing either.
  reply.authenticated =
      call.values.Has(model::kContextKeyUserId) && reply.status.error_code() != grpc::StatusCode::UNAUTHENTICATED;
  // A reply refused for its size may have built much before it stopped: give that back.
  if (reply.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) Freed(call.reply_limit);
  return reply;
}

// Lists the calls from the oldest to the newest, in whole seconds: 1.9 s shows as 1. The lock is
// held for the whole walk, because the entries lie on the stacks of running calls, which must take
// it before they can leave.
std::vector<std::string> Dispatcher::Running() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  std::lock_guard lock(running_mutex_);
  for (const InFlight* c = oldest_; c != nullptr; c = c->next) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - c->since).count();
    out.push_back(c->method->name + " from " + *c->peer + " for " + std::to_string(seconds) + " s");
  }
  return out;
}

}  // namespace server
