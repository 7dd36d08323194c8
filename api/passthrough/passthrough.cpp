#include "api/passthrough/passthrough.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Rurivuruz/api/identifications/identifications.pb.h"
#include "Rurivuruz/api/tags/tags.pb.h"
#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/keep_written.h"
#include "api/accountrights/named_stage.h"
#include "api/accountrights/settle.h"
#include "datastore/accesslevel.h"
#include "datastore/credential.h"
#include "datastore/error.h"
#include "datastore/permission.h"
#include "datastore/personhold.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "model/caller.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/dispatcher.h"

namespace rurivuruz {
namespace {

namespace pb = google::protobuf;

// An identification outside the caller's reach is answered like a person that is not there.
constexpr std::string_view kNotFound = "User not found";

// A write by position after credentials that no writer is noted for were removed before it.
constexpr std::string_view kCredentialsMoved =
    "the credentials of this identification have changed; read them again before writing by position";

[[nodiscard]] grpc::Status fail(grpc::StatusCode code, std::string text) { return grpc::Status(code, std::move(text)); }

const pb::FieldDescriptor* string_field(const pb::Descriptor* d, std::string_view name) {
  const auto* f = d->FindFieldByName(std::string(name));
  return f && !f->is_repeated() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING ? f : nullptr;
}

// The `data` field of a message when it holds records with a `code`.
const pb::FieldDescriptor* coded_data(const pb::Descriptor* d) {
  const auto* f = d->FindFieldByName("data");
  if (!f || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  return string_field(f->message_type(), "code") ? f : nullptr;
}

std::string code_of(const pb::Message& m) {
  return m.GetReflection()->GetString(m, string_field(m.GetDescriptor(), "code"));
}

// The identification codes a request names: its own `code`, every code of a list of
// identifications it writes, and the code inside a single identification when it names one.
std::vector<std::string> codes_of(const pb::Message& request) {
  std::vector<std::string> out;
  const auto* d = request.GetDescriptor();
  const auto* r = request.GetReflection();
  if (const auto* code = string_field(d, "code")) out.push_back(r->GetString(request, code));
  if (const auto* data = coded_data(d)) {
    if (data->is_repeated()) {
      for (int i = 0; i < r->FieldSize(request, data); ++i)
        out.push_back(code_of(r->GetRepeatedMessage(request, data, i)));
    } else if (r->HasField(request, data)) {
      if (std::string code = code_of(r->GetMessage(request, data)); !code.empty()) out.push_back(std::move(code));
    }
  }
  return out;
}

// The persons a caller may address: those within its user groups (datastore::GroupScope).
class CallerGroups {
 public:
  static std::expected<CallerGroups, grpc::Status> Of(std::shared_ptr<datastore::Store> store,
                                                      const server::Call& call) {
    if (!store) return std::unexpected(fail(grpc::StatusCode::INTERNAL, std::string(datastore::kNotInstantiated)));
    // Every method here has a rule that resolves the caller; without one it is nobody.
    if (!call.caller) return std::unexpected(fail(grpc::StatusCode::UNAUTHENTICATED, "user not found"));
    CallerGroups reach;
    reach.store_ = std::move(store);
    reach.caller_ = &*call.caller;
    reach.scope_ = datastore::GroupScope(call.caller->permissions);
    return reach;
  }

  datastore::Pool& db() { return store_->db(); }
  bool narrowed() const { return scope_.has_value(); }

  // Whether the code is the id of a person within reach.
  std::expected<bool, grpc::Status> Holds(std::string_view code) {
    const auto id = PersonID(code);
    if (!id) return false;
    auto held = datastore::UserInScope(db(), *id, scope_);
    if (!held) return std::unexpected(fail(grpc::StatusCode::INTERNAL, held.error().text));
    return *held;
  }

  // Whether the caller holds the rights of the login of the person within reach (its
  // credentials are that login's): OK, PERMISSION_DENIED or INTERNAL (accountrights::Decide).
  [[nodiscard]] grpc::Status Reaches(std::uint32_t person) {
    if (!caller_rights_) {
      auto held = ::api::accountrights::CallerRights(db(), *caller_);
      if (!held) return fail(grpc::StatusCode::INTERNAL, held.error().text);
      caller_rights_ = std::move(*held);
    }
    return ::api::accountrights::CheckPerson(db(), *caller_rights_, person);
  }

  // Drops from a reply's list the records of persons out of reach; `total` loses as many.
  [[nodiscard]] grpc::Status Cut(pb::Message& reply) {
    const auto* data = coded_data(reply.GetDescriptor());
    const auto* r = reply.GetReflection();
    const int size = r->FieldSize(reply, data);
    int kept = 0;
    for (int i = 0; i < size; ++i) {
      const std::string code = code_of(r->GetRepeatedMessage(reply, data, i));
      bool held = !narrowed();
      if (!held) {
        auto in_scope = Holds(code);
        if (!in_scope) return in_scope.error();
        held = *in_scope;
      }
      if (held) {
        if (const auto id = PersonID(code)) {
          grpc::Status s = Reaches(*id);
          if (s.error_code() == grpc::StatusCode::INTERNAL) return s;
          held = s.ok();
        }
      }
      if (!held) continue;
      if (kept != i) r->SwapElements(&reply, data, kept, i);
      ++kept;
    }
    for (int i = kept; i < size; ++i) r->RemoveLast(&reply, data);
    const auto* total = reply.GetDescriptor()->FindFieldByName("total");
    if (total && !total->is_repeated() && total->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32) {
      const std::uint32_t dropped = static_cast<std::uint32_t>(size - kept);
      const std::uint32_t was = r->GetUInt32(reply, total);
      r->SetUInt32(&reply, total, was > dropped ? was - dropped : 0);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<datastore::Store> store_;
  const model::Caller* caller_ = nullptr;
  datastore::Scope scope_;
  std::optional<::api::accountrights::Rights> caller_rights_;
};

struct Route {
  std::string name;              // full method name, the one forwarded
  bool mirror = false;           // CreateTag, UpdateTag: the card goes to the access-control system too
  bool one_password = false;     // CreatePassword, UpdatePassword: one password, with its text
  bool lists_codes = false;      // the reply lists records by code while the request names none
  bool keeps_passwords = false;  // SetIdentification(s): passwords written without a text keep theirs
  bool writes_login = false;     // writes what a person logs in with: its passwords, or the whole identification
  bool writes = false;           // writes a person's credentials (every method but the reads)
  bool removes = false;          // removes them
};

// One forward on its way: what the call needs for as long as it runs, which may be longer than
// its caller waits.
struct Pending {
  grpc::ClientContext context;
  grpc::ByteBuffer sent;
  grpc::ByteBuffer received;
  std::promise<grpc::Status> finished;
};

// How long a credential write that its caller stopped waiting for may still run at the service.
constexpr auto kLateBound = ::api::accountrights::kLateWriteBound;

// The writes whose callers stopped waiting while the service went on with them. Each keeps its
// people's turn (their later credential writes wait behind it, as behind any earlier forward)
// until the service ends it; then what it stored, which no writer is noted for, is settled
// (api::accountrights::Settle). Going, it cancels what still runs and waits for each to end: a
// write cancelled so stays unsettled in the store, and the next write of its person settles it.
class LateForwards {
 public:
  LateForwards() = default;
  LateForwards(const LateForwards&) = delete;
  LateForwards& operator=(const LateForwards&) = delete;
  ~LateForwards() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    for (const auto& p : state_->pending) p->context.TryCancel();
    state_->ended.wait(lock, [&] { return state_->pending.empty(); });
  }

  void Keep(std::shared_ptr<Pending> pending, std::shared_future<grpc::Status> done,
            std::shared_ptr<datastore::Store> store, std::vector<std::uint32_t> people, std::shared_ptr<void> turn,
            std::shared_ptr<::api::accountrights::CredentialWrite> write) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) pending->context.TryCancel();
      state_->pending.insert(pending);
    }
    // Its own thread, which the state outlives: the last it touches is the state it shares.
    std::thread([state = state_, pending, done, store = std::move(store), people = std::move(people),
                 turn = std::move(turn), write = std::move(write)]() mutable {
      done.wait();
      // The write has ended at the service: what it stored is settled below, as no longer in
      // progress.
      write.reset();
      // Held for the read-back and its removals by position, as any settle of the person is, in
      // steps each within its own bound.
      if (!state->Stopping())
        for (const std::uint32_t person : people) ::api::accountrights::SettleInSteps(*store, person);
      turn.reset();
      store.reset();
      std::lock_guard lock(state->mutex);
      state->pending.erase(pending);
      state->ended.notify_all();
    }).detach();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool stopping = false;
    std::set<std::shared_ptr<Pending>> pending;
    bool Stopping() {
      std::lock_guard lock(mutex);
      return stopping;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Through the generic stub: the request goes as its bytes, the reply is parsed into the
// method's own message. Answers as a blocking unary call of a generated stub would; `went`, when
// given, tells whether the request went out to the service (past the probe and the dial). With
// `late`, the call runs within kLateBound of its own, and the caller's deadline only ends the
// wait: `late` then takes the call that goes on, and the answer is DEADLINE_EXCEEDED.
[[nodiscard]] grpc::Status forward(
    Conn& conn, const Route& route, const server::Call& call, const pb::Message& request, pb::Message& reply,
    bool* went = nullptr,
    const std::function<void(std::shared_ptr<Pending>, std::shared_future<grpc::Status>)>& late = nullptr) {
  auto channel = conn.GetConnection(call.deadline);
  if (!channel) return channel.error().status();
  if (went != nullptr) *went = true;
  std::string bytes;
  if (!request.SerializeToString(&bytes)) return fail(grpc::StatusCode::INTERNAL, "Failed to serialize message");
  grpc::Slice slice(std::move(bytes));
  auto pending = std::make_shared<Pending>();
  pending->sent = grpc::ByteBuffer(&slice, 1);
  // A fresh context: none of the caller's metadata, its bearer token least of all, goes on.
  if (late)
    SetDeadline(pending->context, kLateBound);
  else
    SetDeadline(pending->context, kCallDeadline, call.deadline);
  std::shared_future<grpc::Status> done = pending->finished.get_future().share();
  grpc::GenericStub(*channel).UnaryCall(&pending->context, route.name, grpc::StubOptions(), &pending->sent,
                                        &pending->received,
                                        [pending](grpc::Status s) { pending->finished.set_value(std::move(s)); });
  // The caller waits as long as a call to the service is given, or until its own deadline.
  // Waited for as a span: a future's wait until a time of the system clock is the kernel's, which
  // a clock set or moved for this process alone (faketime) does not follow.
  const auto now = std::chrono::system_clock::now();
  auto give_up = now + kCallDeadline;
  if (call.deadline && *call.deadline < give_up) give_up = *call.deadline;
  if (late && done.wait_for(std::max(give_up - now, std::chrono::system_clock::duration::zero())) ==
                  std::future_status::timeout) {
    late(pending, done);
    return fail(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  grpc::Status status = done.get();
  if (!status.ok()) return status;
  grpc::Slice answer;
  if (!pending->received.Valid() || !pending->received.DumpToSingleSlice(&answer).ok() ||
      !reply.ParseFromArray(answer.begin(), static_cast<int>(answer.size())))
    return fail(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  return grpc::Status::OK;
}

// A write of whole identifications as it goes to the outside service: a password with a user
// name but no text takes the text of the stored password of that name (read first), because
// replies carry no texts and an identification read, edited and written back must not wipe its
// passwords. Nothing to fill in: no copy. A service that keeps texts to itself answers none, and
// gets the password without a text, as sent.
std::expected<std::unique_ptr<pb::Message>, grpc::Status> withStoredPasswords(Conn& conn, const server::Call& call,
                                                                              const pb::Message& request) {
  auto keep = [&](const std::string& code, Rurivuruz::model::Identification& written) -> grpc::Status {
    if (!HasPasswordToKeep(written)) return grpc::Status::OK;
    static const Route read{"/Rurivuruz.api.Identifications/GetIdentification"};
    Rurivuruz::api::GetIdentificationRequest get;
    get.set_code(code);
    Rurivuruz::api::GetIdentificationResponse stored;
    grpc::Status s = forward(conn, read, call, get, stored);
    if (s.error_code() == grpc::StatusCode::NOT_FOUND) return grpc::Status::OK;  // a new identification
    if (!s.ok()) return s;
    KeepStoredPasswords(written, stored.data());
    return grpc::Status::OK;
  };
  if (request.GetDescriptor() == Rurivuruz::api::SetIdentificationRequest::descriptor()) {
    auto one = std::make_unique<Rurivuruz::api::SetIdentificationRequest>();
    one->CopyFrom(request);
    if (!HasPasswordToKeep(one->data())) return nullptr;
    // The request's code names the record; the body's own only stands in for it.
    const std::string code = one->code().empty() ? one->data().code() : one->code();
    if (grpc::Status s = keep(code, *one->mutable_data()); !s.ok()) return std::unexpected(s);
    return one;
  }
  auto many = std::make_unique<Rurivuruz::api::SetIdentificationsRequest>();
  many->CopyFrom(request);
  if (std::none_of(many->data().begin(), many->data().end(), HasPasswordToKeep)) return nullptr;
  for (auto& written : *many->mutable_data())
    if (grpc::Status s = keep(written.code(), written); !s.ok()) return std::unexpected(s);
  return many;
}

// Whether a write that failed so may have been stored all the same: the server stopped waiting
// (its deadline passed) or the call broke off, while the service may go on with it.
bool MayHaveStored(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::ABORTED: return true;
    default: return false;
  }
}

// The card mirror, once the outside service has stored the tag. The target is the caller's
// connection to the access-control system and closes when it goes out of scope, on every path.
[[nodiscard]] grpc::Status mirror(datastore::Pool& db, std::string_view code, const std::string& person_code,
                                  const Rurivuruz::model::Tag& tag) {
  auto failed = [&](std::string_view cause) {
    std::string text = "the tag of identification " + std::string(code) +
                       " is stored but not written to the access-control system: " + std::string(cause);
    config::log.Error(text);
    return fail(grpc::StatusCode::INTERNAL, std::move(text));
  };
  auto target = datastore::Actions(db);
  if (!target) return failed(target.error().text);
  if (!*target) return grpc::Status::OK;
  try {
    auto written = (*target)->SetIdentificationCard(person_code, tag);
    if (!written) return failed(written.error().text());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return grpc::Status::OK;
}

// A create of a tag that the identification already holds (a client's retry after an answer it
// did not get, or after a failed mirror) stores no second entry: the stored one is answered, or
// replaced by the request's when the two differ in more than their stamps, and the mirror then
// runs again. Answers whether the request was such a repeat.
std::expected<bool, grpc::Status> repeatedCreate(Conn& conn, const server::Call& call, const pb::Message& request,
                                                 pb::Message& reply) {
  if (request.GetDescriptor() != Rurivuruz::api::CreateTagRequest::descriptor()) return false;
  Rurivuruz::api::CreateTagRequest create;
  create.CopyFrom(request);
  static const Route list{"/Rurivuruz.api.Tags/GetTags"};
  Rurivuruz::api::GetTagsRequest get;
  get.set_code(create.code());
  Rurivuruz::api::GetTagsResponse stored;
  grpc::Status s = forward(conn, list, call, get, stored);
  if (s.error_code() == grpc::StatusCode::NOT_FOUND) return false;  // a new identification
  if (!s.ok()) return std::unexpected(s);
  for (int i = 0; i < stored.data_size(); ++i) {
    if (!SameCard(stored.data(i), create.tag())) continue;
    auto unstamped = [](Rurivuruz::model::Tag t) {
      t.clear_created_at();
      t.clear_updated_at();
      return t;
    };
    Rurivuruz::api::CreateTagResponse answer;
    if (pb::util::MessageDifferencer::Equals(unstamped(stored.data(i)), unstamped(create.tag()))) {
      *answer.mutable_data() = stored.data(i);
    } else {
      static const Route update{"/Rurivuruz.api.Tags/UpdateTag"};
      Rurivuruz::api::UpdateTagRequest replace;
      replace.set_code(create.code());
      replace.set_index(static_cast<std::uint32_t>(i));
      *replace.mutable_tag() = create.tag();
      Rurivuruz::api::UpdateTagResponse replaced;
      if (grpc::Status u = forward(conn, update, call, replace, replaced); !u.ok()) return std::unexpected(u);
      *answer.mutable_data() = std::move(*replaced.mutable_data());
    }
    reply.CopyFrom(answer);
    return true;
  }
  return false;
}

// The tag a mirrored write names. Without one (or with one that holds nothing) there is nothing
// to mirror: refused before the outside service stores one, and before the person is judged.
[[nodiscard]] grpc::Status tagToWrite(const pb::Message& request, Rurivuruz::model::Tag& tag) {
  const auto* field = request.GetDescriptor()->FindFieldByName("tag");
  if (request.GetReflection()->HasField(request, field))
    tag.CopyFrom(request.GetReflection()->GetMessage(request, field));
  if (tag.ByteSizeLong() == 0) return fail(grpc::StatusCode::INVALID_ARGUMENT, "the tag to write is missing");
  return grpc::Status::OK;
}

// The password a write of one names, with its text: without either the service would store a
// password of no text (or answer what it holds) as though the write had been made.
[[nodiscard]] grpc::Status passwordToWrite(const pb::Message& request) {
  const auto* field = request.GetDescriptor()->FindFieldByName("password");
  if (!request.GetReflection()->HasField(request, field))
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "password is required");
  const pb::Message& password = request.GetReflection()->GetMessage(request, field);
  const auto* text = password.GetDescriptor()->FindFieldByName("password");
  if (password.GetReflection()->GetString(password, text).empty())
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "password.password is required");
  return grpc::Status::OK;
}

[[nodiscard]] grpc::Status serve(Conn& conn, const std::shared_ptr<datastore::Store>& store, LateForwards& later,
                                 const Route& route, server::Call& call, const pb::Message& request,
                                 pb::Message& reply) {
  Rurivuruz::model::Tag tag;
  if (route.mirror) {
    if (grpc::Status s = tagToWrite(request, tag); !s.ok()) return s;
  }
  if (route.one_password) {
    if (grpc::Status s = passwordToWrite(request); !s.ok()) return s;
  }

  const std::vector<std::string> codes = codes_of(request);
  std::optional<CallerGroups> reach;
  if (!codes.empty() || route.lists_codes) {
    auto r = CallerGroups::Of(store, call);
    if (!r) return r.error();
    reach.emplace(std::move(*r));
  }
  // The named stage has held the people a write names and judged each of them within the
  // caller's groups and rights (api::accountrights::RunNamedStage, the rule's `person`) before this
  // runs; it holds them up to the forward, and KeepWritten holds them again after it.
  if (!codes.empty() && !call.named_judged)
    return fail(grpc::StatusCode::INTERNAL, std::string(server::kNamedNotJudged));

  // The person's code for the mirror, read before anything is stored.
  std::string person_code;
  if (route.mirror) {
    auto c = datastore::GetUserCodeByID(reach->db(), *PersonID(codes.front()));
    if (!c)
      return fail(c.error().Is(datastore::ErrorKind::NoRows) ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::INTERNAL,
                  c.error().Is(datastore::ErrorKind::NoRows) ? std::string(kNotFound) : c.error().text);
    person_code = std::move(*c);
  }

  std::vector<std::uint32_t> people;
  for (const std::string& code : codes) people.push_back(*PersonID(code));
  // The write's turn among the people's writers in every process (keep_written.h): nothing
  // reaches the service unless it is had. A request that names a credential by its position
  // would name another once a settle moved them; a card's create stays held, so that a retry
  // beside its first try finds the card stored (repeatedCreate).
  std::optional<::api::accountrights::CredentialWrite> write;
  if (route.writes) {
    auto begun = ::api::accountrights::CredentialWrite::Prepare(
        call, *store, people, request.GetDescriptor()->FindFieldByName("index") != nullptr,
        request.GetDescriptor() != Rurivuruz::api::CreateTagRequest::descriptor(), kCredentialsMoved);
    if (!begun) return begun.error();
    write.emplace(std::move(*begun));
  }
  std::unique_ptr<pb::Message> filled;
  if (route.keeps_passwords) {
    auto kept = withStoredPasswords(conn, call, request);
    if (!kept) return kept.error();
    filled = std::move(*kept);
  }
  auto repeated = repeatedCreate(conn, call, request, reply);
  if (!repeated) return repeated.error();
  if (!*repeated) {
    bool sent = false;
    // A write that may have been stored all the same: its people are read back before their next
    // write, or once the service ends it.
    auto unsettle = [&] {
      if (write) write->KeepUnsettled();
    };
    // A write the caller stops waiting for keeps its people's turn until the service ends it.
    std::function<void(std::shared_ptr<Pending>, std::shared_future<grpc::Status>)> late;
    if (route.writes && call.keep_turn && call.held.empty()) {
      late = [&](std::shared_ptr<Pending> pending, std::shared_future<grpc::Status> done) {
        // Unsettled before the call can end, so that its settle finds it so.
        unsettle();
        later.Keep(std::move(pending), std::move(done), store, people, call.keep_turn(),
                   std::make_shared<::api::accountrights::CredentialWrite>(std::move(*write)));
        write.reset();
      };
    }
    if (grpc::Status s = forward(conn, route, call, filled ? *filled : request, reply, &sent, late); !s.ok()) {
      if (route.writes && sent && MayHaveStored(s)) unsettle();
      return s;
    }
  }
  // Its credentials log in only with rights their writer holds: the caller is noted as theirs,
  // judged again in the store's order against a rise in another process. What the login logs in
  // with has changed: no token issued before acts for it any more.
  if (route.writes && !codes.empty()) {
    const auto* own = string_field(request.GetDescriptor(), "code");
    const std::uint32_t person = own ? PersonID(request.GetReflection()->GetString(request, own)).value_or(0) : 0;
    // What the service answers it stored: a password is known by the digest of its stored form.
    const pb::Message* written = route.removes ? nullptr : &reply;
    if (grpc::Status s =
            ::api::accountrights::KeepWritten(call, *store, written, person, people, route.writes_login, *write);
        !s.ok())
      return s;
  }
  BlankPasswords(reply);
  if (codes.empty() && route.lists_codes) {
    if (grpc::Status s = reach->Cut(reply); !s.ok()) return s;
  }
  if (route.mirror) return mirror(reach->db(), codes.front(), person_code, tag);
  return grpc::Status::OK;
}

// The credentials a message carries, at any depth.
std::size_t CountCredentials(const pb::Message& message) {
  const auto* d = message.GetDescriptor();
  if (d == Rurivuruz::model::Password::descriptor() || d == Rurivuruz::model::Tag::descriptor() ||
      d == Rurivuruz::model::Fingerprint::descriptor())
    return 1;
  const auto* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  std::size_t n = 0;
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      n += CountCredentials(r->GetMessage(message, f));
      continue;
    }
    for (int i = 0; i < r->FieldSize(message, f); ++i) n += CountCredentials(r->GetRepeatedMessage(message, f, i));
  }
  return n;
}

// A write within its bound, judged before its people are held.
[[nodiscard]] grpc::Status withinBounds(const WriteBounds& bounds, const pb::Message& request) {
  if (bounds.max_credentials == 0) return grpc::Status::OK;
  const std::size_t n = CountCredentials(request);
  if (n <= bounds.max_credentials) return grpc::Status::OK;
  return fail(grpc::StatusCode::INVALID_ARGUMENT,
              "a write carries at most " + std::to_string(bounds.max_credentials) +
                  " credentials (server.max_credentials_per_write); this one carries " + std::to_string(n));
}

void register_service(server::Dispatcher& dispatcher, std::string_view service, const std::shared_ptr<Conn>& conn,
                      const std::shared_ptr<datastore::Store>& store, WriteBounds bounds) {
  const pb::ServiceDescriptor& svc = server::ServiceOf(service);
  auto later = std::make_shared<LateForwards>();
  for (int i = 0; i < svc.method_count(); ++i) {
    const pb::MethodDescriptor* m = svc.method(i);
    auto route = std::make_shared<Route>();
    route->name = "/" + svc.full_name() + "/" + m->name();
    route->mirror = svc.full_name() == "Rurivuruz.api.Tags" && (m->name() == "CreateTag" || m->name() == "UpdateTag");
    route->one_password = svc.full_name() == "Rurivuruz.api.Passwords" &&
                          (m->name() == "CreatePassword" || m->name() == "UpdatePassword");
    route->keeps_passwords = svc.full_name() == "Rurivuruz.api.Identifications" &&
                             (m->name() == "SetIdentification" || m->name() == "SetIdentifications");
    route->writes_login =
        (svc.full_name() == "Rurivuruz.api.Passwords" || svc.full_name() == "Rurivuruz.api.Identifications") &&
        !m->name().starts_with("Get");
    route->writes = !m->name().starts_with("Get");
    route->removes = m->name().starts_with("Delete");
    route->lists_codes = !string_field(m->input_type(), "code") && !coded_data(m->input_type()) &&
                         coded_data(m->output_type()) && coded_data(m->output_type())->is_repeated();
    dispatcher.Generic(m,
                       [conn, store, later, route](server::Call& call, const pb::Message& request, pb::Message& reply) {
                         return serve(*conn, store, *later, *route, call, request, reply);
                       });
    if (route->writes) {
      dispatcher.BeforeNamedStage(route->name, [route, bounds](server::Call&, const pb::Message& request) {
        if (grpc::Status s = withinBounds(bounds, request); !s.ok()) return s;
        if (route->one_password) return passwordToWrite(request);
        if (!route->mirror) return grpc::Status::OK;
        Rurivuruz::model::Tag tag;
        return tagToWrite(request, tag);
      });
    }
  }
}

}  // namespace

void RegisterIdentifications(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                             std::shared_ptr<datastore::Store> store, WriteBounds bounds) {
  register_service(dispatcher, "Rurivuruz.api.Identifications", conn, store, bounds);
}
void RegisterFingerprints(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                          std::shared_ptr<datastore::Store> store, WriteBounds bounds) {
  register_service(dispatcher, "Rurivuruz.api.Fingerprints", conn, store, bounds);
}
void RegisterTags(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn, std::shared_ptr<datastore::Store> store,
                  WriteBounds bounds) {
  register_service(dispatcher, "Rurivuruz.api.Tags", conn, store, bounds);
}
void RegisterPasswords(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn,
                       std::shared_ptr<datastore::Store> store, WriteBounds bounds) {
  register_service(dispatcher, "Rurivuruz.api.Passwords", conn, store, bounds);
}
void RegisterImages(server::Dispatcher& dispatcher, std::shared_ptr<Conn> conn, std::shared_ptr<datastore::Store> store,
                    WriteBounds bounds) {
  register_service(dispatcher, "Rurivuruz.api.Images", conn, store, bounds);
}

void BlankPasswords(pb::Message& message) {
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  if (d == Rurivuruz::model::Password::descriptor()) {
    r->ClearField(&message, d->FindFieldByName("password"));
    r->ClearField(&message, d->FindFieldByName("digest"));
  }
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(message, f); ++i) BlankPasswords(*r->MutableRepeatedMessage(&message, f, i));
    } else {
      BlankPasswords(*r->MutableMessage(&message, f));
    }
  }
}

}  // namespace rurivuruz
