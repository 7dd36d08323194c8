// The record service frame: a service of five methods (list, get, create, update, delete) over
// one record kind, described by a row and served by the frame.
//
//   void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
//     record::Register(dispatcher, std::move(store),
//                      record::Row<Rurove::model::Workcode>{
//                          .service = "Rurove.api.workcodes.Workcodes",
//                          .store = record::FamilyOps<Rurove::model::Workcode, &datastore::WorkcodeFamily>(),
//                          .not_found = "Workcode not found",
//                          .rights = {.key = "devices"}});
//   }
//
// The methods are found in the service's schema by name: Get<Xs> (the service's own name),
// Get<X>, Set<X>, Update<X> and Delete<X>, X being the record's message name. Their messages are
// checked once, at registration: the list takes the query and answers `total` and repeated
// `data` (and `export` when the row names an export list); get, update and delete take `id`,
// create and update `data`; get answers `data`, create and update `data` or nothing at all,
// delete nothing. A row that does not fit its schema throws std::logic_error.
//
// What each method does:
//   - no store: INTERNAL "database has not been instanciated", and nothing else happens;
//   - list: the store's list with the query (and the caller's scope, for a scoped row), then
//     `total` and `data`, or `total` and `export` for an exporting row asked for an export: the
//     export waits for its turn (ExportTurn), then reads the page record by record and writes
//     each into the file as it is read, holding none;
//   - get: NOT_FOUND with the row's text when the store has no such row;
//   - create: the store's write without id; update: with the request's id (never the body's:
//     every hook judges the record with its `id` set to the request's; the reply answers as the
//     store does), NOT_FOUND with the row's text when there is no such row;
//   - delete: a missing id succeeds; a row that the store keeps for another kind (no-rows from
//     its delete) answers NOT_FOUND with the row's text;
//   - every other failure: INTERNAL with the error's whole text;
//   - a create or update without `data` (only a gRPC client can send one) writes nothing and
//     answers INTERNAL; an update of a missing id answers NOT_FOUND first.
// A write whose hooks read the store, of a row with a lock, runs as one write of the store
// (datastore::Executor::Write): the lock (Ops::lock), the stored record read once, the hooks,
// then the store's write, handed that record so that it only writes (Ops::write); a race that
// the database ends runs the whole of it again. On SQLite it may run on another writer's thread:
// the hooks it runs there read the call they are given, never thread-local state.
// Rights are the dispatcher's: the row's `rights` give its methods, named by the frame's rule
// (names.h), the rules they are registered with (rights.h); the frame reads the caller only for
// the hooks.
//
// A method beside the five, or of a service without a record kind, takes the frame's store
// check through record::Method:
//
//   record::Method<rm::Query, GetPresentsResponse>(dispatcher, store, "reports.Reports", "GetPresents",
//                                                  [](server::Call& call, datastore::Store& s,
//                                                     const rm::Query& q, GetPresentsResponse& r) { ... });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/query.pb.h"
#include "api/record/rights.h"
#include "datastore/each.h"
#include "datastore/executor.h"
#include "datastore/families.h"
#include "datastore/family.h"
#include "internal/pkg/result/result.h"
#include "model/caller.h"
#include "pkg/export/export.h"

namespace datastore {
class Store;
}

namespace server {
class Dispatcher;
struct Call;
}  // namespace server

namespace api::record {

// The store's operations on one record kind, each by its name, in the frame's shapes: its reads
// (list, list_into, each, get), its writes (write, remove), the lock its writers wait for, and
// what the frame is to know of them. FamilyOps makes them from the family's table; StoreOf from
// functions of a family's own (Functions), where its operations do more than the engine's.
template <class X>
struct Ops {
  // The last argument: the most bytes the page's records may take in the reply (the call's
  // reply limit); a list that passes it fails with TooLarge as soon as it does.
  std::function<datastore::Result<datastore::Page<X>>(datastore::Executor&, const Rurove::model::Query&,
                                                      const datastore::Scope&, std::size_t)>
      list = {};
  // The list read straight into the reply's repeated field, appended as `list` would answer
  // them, answering the total. Unset: `list`, its records then moved into the reply.
  std::function<datastore::Result<std::int32_t>(datastore::Executor&, const Rurove::model::Query&,
                                                const datastore::Scope&, std::size_t,
                                                google::protobuf::RepeatedPtrField<X>&)>
      list_into = {};
  // The list as the wire form of the reply's repeated field numbered `field`, appended to `out`
  // (datastore::ListWire), answering the total: a gRPC reply whose records no hook changes for
  // its caller carries these bytes as they are. Unset: such a reply is built as messages too.
  std::function<datastore::Result<std::int32_t>(datastore::Executor&, const Rurove::model::Query&,
                                                const datastore::Scope&, std::size_t, int field, std::string& out)>
      list_wire = {};
  // The list record by record, as an export reads it: the total, then each record of the page
  // to the visitor as it is read, none held. Unset: the list's page, visited record by record.
  std::function<datastore::Status(datastore::Executor&, const Rurove::model::Query&, const datastore::Scope&,
                                  std::int32_t& total, const std::function<datastore::Status(X&)>& visit)>
      each = {};
  std::function<datastore::Result<X>(datastore::Executor&, std::uint32_t)> get = {};
  // The record as the store returns it after the write. `stored`: on an update in the frame's
  // transaction, the record as the frame read it there under `lock`, so that the store only
  // writes; null otherwise (a create, or a write outside a transaction of the frame's), and the
  // store locks and reads what it needs itself.
  std::function<datastore::Result<X>(datastore::Executor&, X, std::optional<std::uint32_t>, const X* stored)> write =
      {};
  std::function<datastore::Status(datastore::Executor&, std::uint32_t)> remove = {};
  // Locks what every writer of the record with that id waits for (its row; an account, its
  // person's row too), answering whether the record is there. When set, a create, update or
  // delete whose hooks read the store runs with its reads and hooks as one write of the store
  // (datastore::Executor::Write) that takes this lock first and reads the record once, so that
  // what the hooks judge is what is written over; a race that the database ends (a deadlock, a
  // lock wait time-out) runs it again.
  std::function<datastore::Result<bool>(datastore::Executor&, std::uint32_t)> lock = {};
  // The family's list takes a scope; a scoped row needs one that does.
  bool scopable = false;
  // A create names its record's key itself (a person's account, company data): it locks that
  // id too.
  bool keyed = false;
  // The record's key is a person's id, and its writes reach that person's rights or
  // credentials: a create (of a keyed row), update or delete holds the person
  // (datastore::PersonHolds) from before its checks, through its commit, to the end of
  // after_write, so that its checks judge a state that no other writer of the person changes.
  // The named stage holds it first where the method's rule names it (server::Call::held); the
  // write then uses that hold.
  bool person = false;
  // What a create holds from before its transaction begins until that has ended, committed or not
  // (the logs' mark that every node of a cluster sees, datastore/logwriting.h); unset, nothing.
  std::function<datastore::Result<std::shared_ptr<void>>(datastore::Store&)> creating = {};
};

// A family's own functions, each by its name, for StoreOf:
//   list      List(db, query[, scope][, max_bytes])
//   get       Get(db, id)
//   write     Write(db, record, id[, stored]) answering the record or only a status (the record
//             then comes back as it was sent); one that takes `stored` only writes when given it
//   remove    Delete(db, id)
// and, where the family has them, `lock` (Ops::lock; its write must then take `stored`), `each`
// (Each(db, query, scope, total, visit), Ops::each) and `list_into` (Into(db, query, scope,
// max_bytes, field), Ops::list_into) and `list_wire` (Wire(db, query, scope, max_bytes, field,
// out), Ops::list_wire); and Ops' flags `keyed` and `person`.
template <class List, class Get, class Write, class Remove, class Lock = std::nullptr_t, class Each = std::nullptr_t,
          class Into = std::nullptr_t, class Wire = std::nullptr_t>
struct Functions {
  List list;
  Get get;
  Write write;
  Remove remove;
  Lock lock = nullptr;
  Each each = nullptr;
  Into list_into = nullptr;
  Wire list_wire = nullptr;
  bool keyed = false;
  bool person = false;
};

//   .store = record::StoreOf(record::Functions{.list = &datastore::GetDevices, .get = &datastore::GetDevice,
//                                              .write = &datastore::CreateOrUpdateDevice,
//                                              .remove = &datastore::DeleteDevice, .lock = &datastore::LockDevice})
template <class List, class Get, class Write, class Remove, class Lock, class Each, class Into, class Wire>
auto StoreOf(const Functions<List, Get, Write, Remove, Lock, Each, Into, Wire>& f) {
  using X = typename std::invoke_result_t<Get, datastore::Executor&, std::uint32_t>::value_type;
  using Query = const Rurove::model::Query&;
  using Scope = const datastore::Scope&;
  using Id = std::optional<std::uint32_t>;
  constexpr bool scoped_bounded = std::is_invocable_v<List, datastore::Executor&, Query, Scope, std::size_t>;
  constexpr bool bounded = std::is_invocable_v<List, datastore::Executor&, Query, std::size_t>;
  constexpr bool scopable = scoped_bounded || std::is_invocable_v<List, datastore::Executor&, Query, Scope>;
  constexpr bool takes_stored = std::is_invocable_v<Write, datastore::Executor&, X, Id, const X*>;
  static_assert(std::is_null_pointer_v<Lock> || takes_stored,
                "a locked row's write takes the record the frame read under the lock");
  Ops<X> ops;
  ops.list = [list = f.list](datastore::Executor& db, Query query, Scope scope,
                             std::size_t max_bytes) -> datastore::Result<datastore::Page<X>> {
    if constexpr (scoped_bounded)
      return list(db, query, scope, max_bytes);
    else if constexpr (bounded)
      return list(db, query, max_bytes);
    else if constexpr (scopable)
      return list(db, query, scope);
    else
      return list(db, query);
  };
  ops.get = f.get;
  ops.write = [write = f.write](datastore::Executor& db, X record, Id id, const X* stored) -> datastore::Result<X> {
    if constexpr (takes_stored) {
      return write(db, std::move(record), id, stored);
    } else if constexpr (std::is_same_v<std::invoke_result_t<Write, datastore::Executor&, X&, Id>, datastore::Status>) {
      if (auto s = write(db, record, id); !s) return std::unexpected(std::move(s.error()));
      return record;
    } else {
      return write(db, std::move(record), id);
    }
  };
  ops.remove = f.remove;
  if constexpr (!std::is_null_pointer_v<Each>) ops.each = f.each;
  if constexpr (!std::is_null_pointer_v<Into>) ops.list_into = f.list_into;
  if constexpr (!std::is_null_pointer_v<Lock>) ops.lock = f.lock;
  if constexpr (!std::is_null_pointer_v<Wire>) ops.list_wire = f.list_wire;
  ops.scopable = scopable;
  ops.keyed = f.keyed;
  ops.person = f.person;
  return ops;
}

// The operations straight from a family of the store's engine, `F` its accessor
// (&datastore::WorkcodeFamily): its List, within the call's reply limit and, where the family's
// lists take one, the caller's scope; Get; Write answering the record as the store has it after
// the write; Delete; and the lock of the family's own row (datastore::LockRecord). `own` names
// those the family does in a function of its own ({.remove = &datastore::DeleteUnassignedAccessLevel}),
// and its flags; its `scopable` is not looked at. The family is one of the table of
// datastore/families.h, which the store builds when it opens and the per-family tests walk.
template <class X, const datastore::Family& (*F)()>
Ops<X> FamilyOps(Ops<X> own = {}) {
  if (!datastore::Registered<F>())
    throw std::logic_error("a row's store family is declared in the table of datastore/families.h");
  Ops<X> ops = own;
  if (!ops.lock)
    ops.lock = [](datastore::Executor& tx, std::uint32_t id) {
      return datastore::LockRecord(tx, F(), id, datastore::WithId(F().texts.update, id));
    };
  if (!ops.list)
    ops.list = [](datastore::Executor& db, const Rurove::model::Query& query, const datastore::Scope& scope,
                  std::size_t max_bytes) { return datastore::List<X>(db, F(), query, scope, max_bytes); };
  if (!own.list && !ops.list_into)
    ops.list_into = [](datastore::Executor& db, const Rurove::model::Query& query, const datastore::Scope& scope,
                       std::size_t max_bytes, google::protobuf::RepeatedPtrField<X>& into) {
      return datastore::ListInto<X>(db, F(), query, scope, max_bytes, into);
    };
  if (!own.list && !ops.list_wire)
    ops.list_wire = [](datastore::Executor& db, const Rurove::model::Query& query, const datastore::Scope& scope,
                       std::size_t max_bytes, int field, std::string& out) {
      return datastore::ListWire(db, F(), query, scope, max_bytes, X::default_instance(), field, out);
    };
  if (!ops.get) ops.get = [](datastore::Executor& db, std::uint32_t id) { return datastore::Get<X>(db, F(), id); };
  if (!ops.write)
    ops.write = [](datastore::Executor& db, X record, std::optional<std::uint32_t> id, const X* stored) {
      return datastore::WriteRecord(db, F(), std::move(record), id, stored);
    };
  if (!ops.remove)
    ops.remove = [](datastore::Executor& db, std::uint32_t id) { return datastore::Delete(db, F(), id); };
  // A list of the family's own has no record-by-record form here: its page is visited instead.
  if (!ops.each && !own.list)
    ops.each = [](datastore::Executor& db, const Rurove::model::Query& query, const datastore::Scope& scope,
                  std::int32_t& total, const std::function<datastore::Status(X&)>& visit) {
      return datastore::EachRecord<X>(db, F(), query, scope, total, visit);
    };
  ops.scopable = F().scopable;
  return ops;
}

// What a service adds to the five methods. Every hook is optional.
template <class X>
struct Hooks {
  // Every hook that reads the store reads it through `db`: the checks of a write (within,
  // before_write, before_delete) inside the write's transaction, after its lock (Ops::lock), for
  // a write of a locked row; every other hook, and the checks of any other write, the store's
  // pool.
  //
  // The caller-scoped list: the conditions the store ANDs to the list (its scope input, apart
  // from the client's filters), from the caller the chain resolved. nullopt: no narrowing; an
  // empty list: nothing at all. A failure answers INTERNAL with its text.
  std::function<datastore::Result<datastore::Scope>(const model::Caller&, datastore::Executor& db)> scope = {};
  // Whether a stored record lies within the caller's reach. A record outside answers get and
  // update with NOT_FOUND and the row's text; a delete of it answers as `outside_delete` says.
  std::function<datastore::Result<bool>(const model::Caller&, datastore::Executor& db, const X&)> within = {};
  // Checks a record before it is written, and may adjust it; `stored` is the current record on
  // update and null on create. A status that is not OK is the answer, and nothing is written.
  std::function<grpc::Status(server::Call&, datastore::Executor& db, X& record, const X* stored)> before_write = {};
  // Work at an outside service that a write needs done before it commits, and that must not run
  // inside the write's transaction (on SQLite that holds the whole store): run before the
  // transaction, holding the person (Ops::person), reading through the store's pool, with
  // `record` as before_write gets it and `stored` as read then, past `within` (null for a
  // create). before_write still runs inside the transaction and judges what it reads there; a
  // status that is not OK is the answer, and nothing is written.
  std::function<grpc::Status(server::Call&, datastore::Executor& db, const X& record, const X* stored)> prepare = {};
  // The people whose rights or credentials a write reaches besides its own person (Ops::person),
  // as `prepare` sees the record: held with it, all at once, from before `prepare` to the commit,
  // and listed in the call (model::ContextKey::kPeopleHeld) for before_write to check that it
  // reaches no other. A person can be held only outside the write's transaction: a holder of it
  // may be waiting for the store. A failure answers as the store's errors do.
  std::function<datastore::Result<std::vector<std::uint32_t>>(server::Call&, datastore::Executor& db, const X& record,
                                                              const X* stored)>
      people = {};
  // After a successful write (committed): `written` is what the store returned (the reply's record).
  std::function<grpc::Status(server::Call&, datastore::Executor& db, const X& written, const X* stored)> after_write =
      {};
  // Checks a delete of a stored record; a status that is not OK is the answer.
  std::function<grpc::Status(server::Call&, datastore::Executor& db, const X& stored)> before_delete = {};
  // Blanks what the caller may not see, in every record that leaves: replies and exports.
  std::function<void(const model::Caller&, X&)> redact = {};
  // Cuts from every record that leaves (replies and exports) what lies outside the caller's
  // scope, reading the store to tell: the groups of a person, the people an issue names. A
  // failure answers INTERNAL with its text.
  std::function<datastore::Status(const model::Caller&, datastore::Executor& db, X&)> narrow = {};
  // Whether redact and narrow leave every record as it is for this caller; a gRPC list of such a
  // caller then goes out as the store's bytes (Ops::list_wire). Unset: they may change any.
  std::function<bool(const model::Caller&)> leaves_as_is = {};
  // Blanks what no exported file carries, whoever asks, in every row of an export.
  std::function<void(X&)> redact_export = {};
  // The export of an exporting row made by a writer of its own instead of the list exporter:
  // the page's records, handed over one at a time as the store reads them, to the file named
  // `name` (plus the writer's extension), for any export kind but NO_EXPORT; the query's
  // `columns` are not looked at. A failure answers INTERNAL with its text.
  std::function<datastore::Result<Rurove::model::File>(std::string_view name, const datastore::Each<X>& page)>
      export_with = {};
};

// What a delete of a record outside the caller's reach answers.
enum class OutsideDelete : std::uint8_t {
  NotFound,  // NOT_FOUND with the row's text
  Nothing,   // success, as for a missing id, and nothing is deleted
};

// A method of the service's own beside the five: `method`(id) answering an empty message. The
// frame checks the store, reads the record of that id (NOT_FOUND with `not_found` when there is
// none) and hands it to `run`, whose status is the answer.
template <class X>
struct Extra {
  std::string_view method;     // "SynchronizeSync"
  std::string_view not_found;  // "Sync not found"
  // The read; unset: the row's get.
  datastore::Result<X> (*get)(datastore::Executor&, std::uint32_t) = nullptr;
  std::function<grpc::Status(server::Call&, datastore::Store&, const X& record)> run;
  std::uint32_t bit = 0;  // what the method needs under the row's key (server::kRead, ...)
};

template <class X>
struct Row {
  std::string_view service;    // full service name, "Rurove.api.workcodes.Workcodes"
  Ops<X> store;                // FamilyOps<...>() or StoreOf<Functions{...}>()
  std::string_view not_found;  // "Workcode not found", for get and update
  // The list is exporting under this name ("list.deviceGroups" gives "list.deviceGroups.xlsx");
  // empty: `export` and `columns` of the query are not looked at.
  std::string_view export_name = {};
  // The key its callers need and how far their groups narrow it (rights.h): the authorisation
  // table's rules of the row's methods.
  Rights rights = {};
  Hooks<X> hooks = {};
  OutsideDelete outside_delete = OutsideDelete::NotFound;
  // Update's NOT_FOUND text when it differs from get's.
  std::string_view update_not_found = {};
  // What a create or update without `data` answers (INTERNAL); empty: the frame's text.
  std::string_view no_data = {};
  // An update without `data` answers NOT_FOUND for a missing id first (true), or INTERNAL at
  // once, whatever the id (false).
  bool update_without_data_looks_up = true;
  std::optional<Extra<X>> extra = {};
  // The name the methods carry (Get<kind>, Set<kind>, ...) when it is not the record's message
  // name ("VezDB" for a Database).
  std::string_view kind = {};
};

// What hooks and methods of a service's own answer with, as the frame itself does.
//
// INTERNAL with the error's whole text, or NOT_FOUND with `not_found` when the error carries
// the store's no-rows condition and `not_found` is not empty, or FAILED_PRECONDITION with the
// text when a guarded delete kept a row still in use, or INVALID_ARGUMENT with the text when a
// value does not fit its column or a request passed one of the store's bounds; a reply that
// would not fit answers RESOURCE_EXHAUSTED as the transport does.
[[nodiscard]] grpc::Status FromStore(const datastore::Error& error, std::string_view not_found = {});
[[nodiscard]] grpc::Status NotFound(std::string_view text);
// INTERNAL when the call carries no caller (a hook that needs one), else nothing.
std::optional<grpc::Status> NoCaller(const server::Call& call);
// An export's turn among those written at once (exporter::WaitTurn), awaited within the call's
// deadline; RESOURCE_EXHAUSTED with the bound's text when it does not come.
result::Kept<exporter::Turn, grpc::Status> ExportTurn(const server::Call& call);

// Registers one method of the service's schema by name: no store answers INTERNAL "database has
// not been instanciated" and the handler is not called; otherwise the handler answers.
template <class Req, class Resp>
void Method(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
            std::string_view name,
            std::function<grpc::Status(server::Call&, datastore::Store&, const Req&, Resp&)> handler);

// Registers the row's five methods on the dispatcher; the service object lives as long as it.
template <class X>
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, const Row<X>& row);

}  // namespace api::record

// How the templates above serve a row.
#include "api/record/frame.h"  // IWYU pragma: export
