/*
 * Serves a record service's list, get, create, update, delete and optional extra method
 * generically, through protobuf reflection. Register checks the schema once, keeps the field
 * descriptors it found and hands the dispatcher one handler per method; each handler then pulls
 * ids and data out of the request and passes them to the row's type-erased hooks in Erased. The
 * functions after the class serve those hooks: they hold people for the length of a write, run
 * writes in a transaction and turn store errors into gRPC statuses.
 */
#include "api/record/record.h"

#include <deque>
#include <span>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>

#include "Rurove/model/file.pb.h"
#include "api/record/names.h"
#include "api/record/rights.h"
#include "api/storestatus.h"
#include "datastore/store.h"
#include "pkg/export/export.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::record {

// The tests run from the most specific answer to the general one. A caller's `not_found` text
// applies to NoRows alone; without it, NoRows falls through to the last line. For a reply too
// large, whatever the store put before the limit's text is cut off, so the client reads "grpc: "
// followed by the limit itself.
grpc::Status FromStore(const datastore::Error& error, std::string_view not_found) {
  if (!not_found.empty() && error.Is(datastore::ErrorKind::NoRows)) return NotFound(not_found);
  if (error.Is(datastore::ErrorKind::InUse)) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, error.text);
  // A value its column cannot hold, or a request past the store's bounds, is the request's
  // fault, and the text names the field or the bound.
  if (error.Is(datastore::ErrorKind::Invalid) || error.Is(datastore::ErrorKind::Bound))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.text);
  // A reply that would not fit answers as the transport answers one: the limit's own text.
  if (const auto at = error.text.find(datastore::kTooLargeText);
      error.Is(datastore::ErrorKind::TooLarge) && at != std::string::npos)
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "grpc: " + error.text.substr(at) + std::string(server::kReplyTooLargeAdvice));
  // Also reached by a TooLarge error whose text lacks the limit's wording.
  return api::StoreStatus(error);
}

grpc::Status NotFound(std::string_view text) { return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(text)); }

// An empty result means the call may go on; callers test it before they dereference call.caller.
std::optional<grpc::Status> NoCaller(const server::Call& call) {
  if (call.caller) return std::nullopt;
  return server::Internal(std::string(server::kNoPermissionMap));
}

// Waits no longer than the call's deadline. The caller has to keep the returned turn alive while
// it builds the file, as Export does with its local.
result::Kept<exporter::Turn, grpc::Status> ExportTurn(const server::Call& call) {
  auto turn = exporter::WaitTurn(call.deadline);
  if (!turn) return std::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(turn.error())));
  return std::move(*turn);
}

namespace detail {
namespace {

namespace pb = google::protobuf;

// What a create or update without a record answers: only a gRPC client can send one.
constexpr std::string_view kNoData = "the request carries no data to store";

[[nodiscard]] grpc::Status NoStore() { return server::Internal(std::string(datastore::kNotInstantiated)); }

// Thrown while services are being registered, so a schema that does not fit shows at once rather
// than on the first call.
[[noreturn]] void Misfit(std::string_view method, std::string_view what) {
  throw std::logic_error("record service method " + std::string(method) + ": " + std::string(what));
}

// The field `name` of `message`, of the given type (and message type), singular or repeated.
const pb::FieldDescriptor* FieldOf(const pb::MethodDescriptor& method, const pb::Descriptor& message,
                                   std::string_view name, pb::FieldDescriptor::Type type, bool repeated,
                                   const pb::Descriptor* of = nullptr) {
  // The handlers use reflection getters and setters without further checks, and protobuf aborts
  // the process when one is used on a field of another type or cardinality. This check is what
  // makes those calls valid.
  const pb::FieldDescriptor* f = message.FindFieldByName(std::string(name));
  if (f == nullptr || f->type() != type || f->is_repeated() != repeated || (of != nullptr && f->message_type() != of))
    Misfit(method.full_name(), message.full_name() + " has no fitting field " + std::string(name));
  return f;
}

const pb::FieldDescriptor* IdOf(const pb::MethodDescriptor& m) {
  return FieldOf(m, *m.input_type(), "id", pb::FieldDescriptor::TYPE_UINT32, false);
}
const pb::FieldDescriptor* DataOf(const pb::MethodDescriptor& m, const pb::Descriptor& message,
                                  const pb::Descriptor* record) {
  return FieldOf(m, message, "data", pb::FieldDescriptor::TYPE_MESSAGE, false, record);
}

// The reply's `data`, or null for a reply without fields (an empty message).
const pb::FieldDescriptor* ReplyData(const pb::MethodDescriptor& m, const pb::Descriptor* record) {
  // The null travels through Out to the write hook, which then gets no message to fill.
  if (m.output_type()->field_count() == 0) return nullptr;
  return DataOf(m, *m.output_type(), record);
}

const pb::MethodDescriptor& MethodOf(const pb::ServiceDescriptor& service, const std::string& name) {
  const pb::MethodDescriptor* m = service.FindMethodByName(name);
  if (m == nullptr) Misfit(service.full_name() + "/" + name, "not in the service's schema");
  return *m;
}

// One record service at work. Register fills the descriptor fields once; the handlers are const
// and only read them, so calls share no changing state here.
class Service {
 public:
  Service(std::shared_ptr<datastore::Store> store, std::string_view export_name, Erased erased)
      : store_(std::move(store)), export_name_(export_name), e_(std::move(erased)) {}

  // The handlers capture `this`, so the object must stay at its address for as long as the
  // dispatcher may call them. The fields of the five record methods are all resolved before the
  // first of them is registered.
  void Register(server::Dispatcher& dispatcher, std::string_view service_name,
                std::span<const server::AuthzRule> rules) {
    const pb::ServiceDescriptor& service = server::ServiceOf(service_name);
    // Each method brings the rule the row's rights give it.
    auto rule = [&](const pb::MethodDescriptor& m) {
      // Rules are matched by the full gRPC path, for example
      // "/Rurove.api.workcodes.Workcodes/GetWorkcode".
      const std::string name = "/" + service.full_name() + "/" + m.name();
      for (const server::AuthzRule& r : rules)
        if (r.method == name) return r;
      // A method without a rule stops the registration instead of being served without one.
      Misfit(m.full_name(), "has no rule from its row's rights");
    };
    const pb::Descriptor* record = e_.record;
    // A row that sets no kind goes by its record's message name: a message Workcode gives
    // GetWorkcode, SetWorkcode and so on.
    const MethodNames names = NamesOf(service, e_.kind.empty() ? std::string_view(record->name()) : e_.kind);

    const pb::MethodDescriptor& list = MethodOf(service, names.list);
    if (list.input_type() != Rurove::model::Query::descriptor()) Misfit(list.full_name(), "does not take the query");
    total_ = FieldOf(list, *list.output_type(), "total", pb::FieldDescriptor::TYPE_INT32, false);
    rows_ = FieldOf(list, *list.output_type(), "data", pb::FieldDescriptor::TYPE_MESSAGE, true, record);
    // Without an export name export_ stays null, and List then answers rows even when the query
    // asks for an export.
    if (!export_name_.empty())
      export_ = FieldOf(list, *list.output_type(), "export", pb::FieldDescriptor::TYPE_MESSAGE, false,
                        Rurove::model::File::descriptor());

    const pb::MethodDescriptor& get = MethodOf(service, names.get);
    get_id_ = IdOf(get);
    get_data_ = DataOf(get, *get.output_type(), record);

    const pb::MethodDescriptor& create = MethodOf(service, names.create);
    create_data_ = DataOf(create, *create.input_type(), record);
    create_reply_ = ReplyData(create, record);

    const pb::MethodDescriptor& update = MethodOf(service, names.update);
    update_id_ = IdOf(update);
    update_data_ = DataOf(update, *update.input_type(), record);
    update_reply_ = ReplyData(update, record);

    const pb::MethodDescriptor& remove = MethodOf(service, names.remove);
    remove_id_ = IdOf(remove);
    // Delete leaves its reply untouched, so a reply with fields would reach the client unfilled.
    if (remove.output_type()->field_count() != 0) Misfit(remove.full_name(), "does not answer an empty message");

    dispatcher.Generic(
        &list, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return List(c, q, r); }, rule(list));
    dispatcher.Generic(
        &get, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return Get(c, q, r); }, rule(get));
    dispatcher.Generic(
        &create, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return Create(c, q, r); },
        rule(create));
    dispatcher.Generic(
        &update, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return Update(c, q, r); },
        rule(update));
    dispatcher.Generic(
        &remove, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return Delete(c, q, r); },
        rule(remove));

    // The extra method takes an id and answers an empty message, like a delete, and needs a rule
    // of its own among the row's rules.
    if (!e_.extra_method.empty()) {
      const pb::MethodDescriptor& extra = MethodOf(service, std::string(e_.extra_method));
      extra_id_ = IdOf(extra);
      if (extra.output_type()->field_count() != 0) Misfit(extra.full_name(), "does not answer an empty message");
      dispatcher.Generic(
          &extra, [this](server::Call& c, const pb::Message& q, pb::Message& r) { return Extra(c, q, r); },
          rule(extra));
    }
  }

 private:
  [[nodiscard]] grpc::Status List(server::Call& call, const pb::Message& request, pb::Message& reply) const {
    if (!store_) return NoStore();
    // The cast holds because Register refused any list whose input is not Query.
    const auto& query = static_cast<const Rurove::model::Query&>(request);
    if (export_ != nullptr && query.export_() != Rurove::model::NO_EXPORT) return Export(call, query, reply);
    std::int32_t total = 0;
    // The hook adds the rows to the reply through rows_; the total is a separate field and is set
    // only once the list succeeded.
    if (grpc::Status s = e_.list(call, *store_, query, reply, rows_, total); !s.ok()) return s;
    reply.GetReflection()->SetInt32(&reply, total_, total);
    return grpc::Status::OK;
  }

  // The page alone goes into the file, record by record as the store reads it, and the file
  // takes the place of the rows.
  [[nodiscard]] grpc::Status Export(server::Call& call, const Rurove::model::Query& query, pb::Message& reply) const {
    // Held to the end of the function, so it covers both the reading of the rows and the writing
    // of the file.
    auto turn = ExportTurn(call);
    if (!turn) return turn.error();
    std::int32_t total = 0;
    std::expected<Rurove::model::File, std::string> file;
    // Runs on each record before it is written, so what the row redacts does not get into the
    // file.
    const auto blank = [this](pb::Message& m) {
      if (e_.redact_export) e_.redact_export(m);
    };
    // The two branches differ in who drives. A row's own writer calls back for the records and is
    // given `write`; the workbook is opened here and the list pushes its records into it.
    if (e_.export_with) {
      grpc::Status listed = grpc::Status::OK;
      auto written =
          e_.export_with(export_name_, [&](const std::function<datastore::Status(const pb::Message&)>& write) {
            // A failed write is returned into the list, so it comes back through `listed` as well.
            listed = e_.each(call, *store_, query, total, [&](pb::Message& m) {
              blank(m);
              return write(m);
            });
            // The list's own answer is kept in `listed`; this only stops the writer.
            return listed.ok() ? datastore::Status{} : datastore::fail(datastore::ErrorKind::Other, "list failed");
          });
      if (!listed.ok()) return listed;
      if (!written) return FromStore(written.error());
      file = std::move(*written);
    } else {
      // The workbook is the one file the server writes: every kind asked for gets it, as the
      // logs and the reports answer, rather than a server error for the caller's choice.
      auto sheet = exporter::RecordSheet::Open(Rurove::model::EXCEL, e_.record, query.columns());
      if (!sheet) return server::Internal(std::move(sheet.error()));
      grpc::Status listed = e_.each(call, *store_, query, total, [&](pb::Message& m) -> datastore::Status {
        blank(m);
        // The sheet reports plain text, so it is wrapped as a store error to travel through the
        // list's callback.
        if (auto s = sheet->Add(m); !s) return datastore::fail(datastore::ErrorKind::Other, std::move(s.error()));
        return {};
      });
      // Finish is called only after a complete list, so a partly filled sheet is not sent.
      if (!listed.ok()) return listed;
      file = sheet->Finish(export_name_);
    }
    if (!file) return server::Internal(std::move(file.error()));
    const pb::Reflection* reflection = reply.GetReflection();
    reflection->SetInt32(&reply, total_, total);
    // Swap moves the file's content into the reply without copying it. The cast holds because
    // FieldOf matched export_ against File's descriptor.
    static_cast<Rurove::model::File*>(reflection->MutableMessage(&reply, export_))->Swap(&*file);
    return grpc::Status::OK;
  }

  [[nodiscard]] grpc::Status Get(server::Call& call, const pb::Message& request, pb::Message& reply) const {
    if (!store_) return NoStore();
    // An id left out of the request reads as 0 and goes to the hook as such.
    const std::uint32_t id = request.GetReflection()->GetUInt32(request, get_id_);
    return e_.get(call, *store_, id, reply.GetReflection()->MutableMessage(&reply, get_data_), false);
  }

  [[nodiscard]] grpc::Status Create(server::Call& call, const pb::Message& request, pb::Message& reply) const {
    if (!store_) return NoStore();
    const pb::Reflection* in = request.GetReflection();
    // Presence is what counts: a data message that was sent but has no fields set still goes to
    // the write.
    if (!in->HasField(request, create_data_)) return NoData();
    // No id and no stored record mark the write as a create; Update passes its id here.
    return e_.write(call, *store_, in->GetMessage(request, create_data_), std::nullopt, nullptr,
                    Out(reply, create_reply_));
  }

  // Four cases. Without data, the answer is NoData at once, or, for a row that looks up, only
  // after the read has found the record. With data, a reads_first row that is not locked is read
  // here and handed to the write; otherwise the write gets a null stored record.
  [[nodiscard]] grpc::Status Update(server::Call& call, const pb::Message& request, pb::Message& reply) const {
    if (!store_) return NoStore();
    const pb::Reflection* in = request.GetReflection();
    const std::uint32_t id = in->GetUInt32(request, update_id_);
    const bool has_data = in->HasField(request, update_data_);
    // The stored record, read first when a hook needs it; without data only its presence counts,
    // so that an id without a row still answers NOT_FOUND.
    if (!has_data && !e_.update_without_data_looks_up) return NoData();
    std::unique_ptr<pb::Message> stored;
    // A locked row's write reads it itself, inside its transaction.
    if ((e_.reads_first && !e_.locked) || !has_data) {
      // The record type is known only by its descriptor, so the message is made from the generated
      // prototype. New without an arena gives the caller ownership, which `stored` takes.
      stored.reset(pb::MessageFactory::generated_factory()->GetPrototype(e_.record)->New());
      if (grpc::Status s = e_.get(call, *store_, id, stored.get(), true); !s.ok()) return s;
    }
    // Reached without data only when the read above succeeded, so the id does exist.
    if (!has_data) return NoData();
    return e_.write(call, *store_, in->GetMessage(request, update_data_), id, stored.get(), Out(reply, update_reply_));
  }

  [[nodiscard]] grpc::Status Delete(server::Call& call, const pb::Message& request, pb::Message&) const {
    if (!store_) return NoStore();
    return e_.remove(call, *store_, request.GetReflection()->GetUInt32(request, remove_id_));
  }

  [[nodiscard]] grpc::Status Extra(server::Call& call, const pb::Message& request, pb::Message&) const {
    if (!store_) return NoStore();
    return e_.extra(call, *store_, request.GetReflection()->GetUInt32(request, extra_id_));
  }

  // A row's own text takes precedence over the common one.
  [[nodiscard]] grpc::Status NoData() const {
    return server::Internal(std::string(e_.no_data.empty() ? kNoData : e_.no_data));
  }

  // MutableMessage also marks the field as present, so a reply with a data field carries it even
  // if the hook fills in nothing.
  static pb::Message* Out(pb::Message& reply, const pb::FieldDescriptor* data) {
    return data == nullptr ? nullptr : reply.GetReflection()->MutableMessage(&reply, data);
  }

  // May be null; each handler tests it before anything else and answers NoStore.
  std::shared_ptr<datastore::Store> store_;
  std::string export_name_;
  Erased e_;
  // Descriptors belong to protobuf's pool and are not freed here. Null has a meaning for export_
  // (no export offered) and for the create and update replies (an empty message).
  const pb::FieldDescriptor *total_ = nullptr, *rows_ = nullptr, *export_ = nullptr;
  const pb::FieldDescriptor *get_id_ = nullptr, *get_data_ = nullptr;
  const pb::FieldDescriptor *create_data_ = nullptr, *create_reply_ = nullptr;
  const pb::FieldDescriptor *update_id_ = nullptr, *update_data_ = nullptr, *update_reply_ = nullptr;
  const pb::FieldDescriptor* remove_id_ = nullptr;
  const pb::FieldDescriptor* extra_id_ = nullptr;
};

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, const Declared& declared,
              std::string_view export_name, Erased erased) {
  // Refused at registration, since such a list could not narrow its rows to the caller's scope.
  if (erased.scoped && !erased.scopable)
    throw std::logic_error("record service " + std::string(declared.service) +
                           ": a scoped list over a store list without scope");
  // A deque keeps its elements in place as it grows, so a reference to an earlier name survives
  // later additions.
  std::deque<std::string> names;
  std::vector<server::AuthzRule> rules;
  AppendRules(declared, names, rules);
  // Keep takes ownership first and Register runs on the kept object, so the `this` in the handlers
  // stays valid after this function returns.
  dispatcher.Keep(std::make_unique<Service>(std::move(store), export_name, std::move(erased)))
      .Register(dispatcher, declared.service, rules);
}

// Registers a single handwritten method beside the generic ones. The handler gets a store that is
// present, as the null case is answered before it runs.
void RegisterMethod(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
                    std::string_view name, const pb::Descriptor* request, const pb::Descriptor* reply,
                    Handler handler) {
  const pb::MethodDescriptor& m = MethodOf(server::ServiceOf(service), std::string(name));
  // Descriptors are compared by identity, so the handler may cast its messages to the types named
  // here.
  if (m.input_type() != request || m.output_type() != reply) Misfit(m.full_name(), "takes or answers other messages");
  dispatcher.Generic(&m,
                     [store = std::move(store), handler = std::move(handler)](server::Call& call, const pb::Message& in,
                                                                              pb::Message& out) -> grpc::Status {
                       if (!store) return NoStore();
                       return handler(call, *store, in, out);
                     });
}

// Points into the call, so it must not outlive it.
const model::Caller* CallerOf(const server::Call& call) { return call.caller ? &*call.caller : nullptr; }

std::size_t ReplyLimitOf(const server::Call& call) { return call.reply_limit; }

// Null tells the hook that this call takes no ready-made wire bytes, and the reply message has to
// be filled instead.
std::string* WireTailOf(server::Call& call) { return call.wire_reply ? &call.reply_tail : nullptr; }

datastore::Executor& StoreDb(datastore::Store& store) { return store.db(); }

// OK does not mean that `held` is filled: it stays as it was when the record is no person, when a
// create has no key yet, or when the call holds the person already. The hold lives in the caller's
// variable, which therefore has to last as long as the write it covers.
grpc::Status HoldPerson(server::Call& call, datastore::Store& store, bool person, std::optional<std::uint32_t> key,
                        std::optional<datastore::PersonHolds::Held>& held) {
  if (!person || !key) return grpc::Status::OK;
  const std::uint32_t id = *key;
  // A thread holds a person once: the named stage's hold is the call's.
  if (call.Holds(id)) return grpc::Status::OK;
  // Waits up to the call's deadline; a call without a caller takes the hold as user 0.
  held = store.people().Hold({&id, 1}, call.deadline, call.caller ? call.caller->user_id : 0);
  if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  // Set only once the hold is taken, so a call that timed out leaves no trace of one in its
  // values.
  call.values.Set(model::ContextKey::kPersonHolds, &store.people());
  return api::NoteLeaseHolder(store, call.values);
}

grpc::Status HoldPeople(server::Call& call, datastore::Store& store, std::vector<std::uint32_t> people,
                        std::optional<datastore::PersonHolds::Held>& held) {
  // Those it gives more lose credentials at the service by position: a write of theirs still
  // there ends first.
  held = store.people().Hold(people, call.deadline, call.caller ? call.caller->user_id : 0,
                             datastore::PersonHolds::Turn::kWhole);
  if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  // The list is moved only now, since Hold above still reads it.
  call.values.Set(model::ContextKey::kPeopleHeld, std::move(people));
  call.values.Set(model::ContextKey::kPersonHolds, &store.people());
  return api::NoteLeaseHolder(store, call.values);
}

// Keeps the first raced error of a run; later ones do not replace it. The status returned is the
// same either way, so a hook can use this wherever it would call FromStore.
grpc::Status WriteRun::From(const datastore::Error& error, std::string_view not_found) {
  if (!race && datastore::Raced(error)) race = error;
  return FromStore(error, not_found);
}

// Runs `run` in one transaction, with its failures to begin or commit answered through FromStore
// as well. The hook must use the executor it is given, not the outer one, for its statements to
// belong to that transaction.
grpc::Status InWrite(datastore::Executor& db, const std::function<grpc::Status(datastore::Executor&, WriteRun&)>& run) {
  return datastore::WriteAnswered<grpc::Status>(
      db,
      [&](datastore::Executor& tx, std::optional<datastore::Error>& race) {
        // Made anew on each pass, so a race noted in one run does not carry over into another.
        WriteRun w;
        grpc::Status answer = run(tx, w);
        // A gRPC status no longer shows that its cause was a race, so the store error is handed
        // over beside the answer.
        race = std::move(w.race);
        return answer;
      },
      [](const datastore::Error& e) { return FromStore(e); }, "cannot begin transaction", "cannot commit transaction");
}

}  // namespace detail
}  // namespace api::record
