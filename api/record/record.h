// The record service frame: a service of five methods (list, get, create, update, delete) over
// one record kind, described by a row and served by the frame.
//
//   void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
//     record::Register(dispatcher, std::move(store),
//                      record::Row<Rurove::model::Workcode>{
//                          .service = "Rurove.api.workcodes.Workcodes",
//                          .store = record::StoreOf<&datastore::GetWorkcodes, &datastore::GetWorkcode,
//                                                   &datastore::CreateOrUpdateWorkcode, &datastore::DeleteWorkcode>(),
//                          .not_found = "Workcode not found"});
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
//     `total` and `data`, or `total` and `export` for an exporting row asked for an export;
//   - get: NOT_FOUND with the row's text when the store has no such row;
//   - create: the store's write without id; update: with the request's id (never the body's),
//     NOT_FOUND with the row's text when there is no such row;
//   - delete: a missing id succeeds; a row that the store keeps for another kind (no-rows from
//     its delete) answers NOT_FOUND with the row's text;
//   - every other failure: INTERNAL with the error's whole text;
//   - a create or update without `data` (only a gRPC client can send one) writes nothing and
//     answers INTERNAL; an update of a missing id answers NOT_FOUND first.
// Rights are the dispatcher's (the authorisation table); the frame reads the caller only for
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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"
#include "model/caller.h"

namespace datastore {
class Store;
}

namespace server {
class Dispatcher;
struct Call;
}  // namespace server

namespace api::record {

// The store family's four operations, in the frame's shapes. StoreOf makes them from the
// family's functions.
template <class X>
struct Ops {
  // The last argument: the most bytes the page's records may take in the reply (the call's
  // reply limit); a list that passes it fails with TooLarge as soon as it does.
  datastore::Result<datastore::Page<X>> (*list)(datastore::Executor&, const Rurove::model::Query&,
                                                const datastore::Scope&, std::size_t) = nullptr;
  datastore::Result<X> (*get)(datastore::Executor&, std::uint32_t) = nullptr;
  // The record as the store returns it after the write.
  datastore::Result<X> (*write)(datastore::Executor&, X, std::optional<std::uint32_t>) = nullptr;
  datastore::Status (*remove)(datastore::Executor&, std::uint32_t) = nullptr;
  // The family's list takes a scope; a scoped row needs one that does.
  bool scopable = false;
};

// The four operations from a family's functions: List(db, query[, scope]), Get(db, id),
// CreateOrUpdate(db, record, id) answering the record or only a status (the record then comes
// back as it was sent), Delete(db, id).
template <auto List, auto Get, auto Write, auto Remove>
constexpr auto StoreOf() {
  using X = typename decltype(Get(std::declval<datastore::Executor&>(), std::uint32_t{}))::value_type;
  using Query = const Rurove::model::Query&;
  using Scope = const datastore::Scope&;
  constexpr bool scoped_bounded = std::is_invocable_v<decltype(List), datastore::Executor&, Query, Scope, std::size_t>;
  constexpr bool bounded = std::is_invocable_v<decltype(List), datastore::Executor&, Query, std::size_t>;
  constexpr bool scopable =
      scoped_bounded || std::is_invocable_v<decltype(List), datastore::Executor&, Query, const datastore::Scope&>;
  Ops<X> ops;
  ops.list = [](datastore::Executor& db, Query query, Scope scope,
                std::size_t max_bytes) -> datastore::Result<datastore::Page<X>> {
    if constexpr (scoped_bounded)
      return List(db, query, scope, max_bytes);
    else if constexpr (bounded)
      return List(db, query, max_bytes);
    else if constexpr (scopable)
      return List(db, query, scope);
    else
      return List(db, query);
  };
  ops.get = [](datastore::Executor& db, std::uint32_t id) -> datastore::Result<X> { return Get(db, id); };
  ops.write = [](datastore::Executor& db, X record, std::optional<std::uint32_t> id) -> datastore::Result<X> {
    if constexpr (std::is_same_v<decltype(Write(db, record, id)), datastore::Status>) {
      if (auto s = Write(db, record, id); !s) return std::unexpected(std::move(s.error()));
      return record;
    } else {
      return Write(db, std::move(record), id);
    }
  };
  ops.remove = [](datastore::Executor& db, std::uint32_t id) -> datastore::Status { return Remove(db, id); };
  ops.scopable = scopable;
  return ops;
}

// What a service's Part adds to the five methods. Every hook is optional.
template <class X>
struct Hooks {
  // The caller-scoped list: the conditions the store ANDs to the list (its scope input, apart
  // from the client's filters), from the caller the chain resolved. nullopt: no narrowing; an
  // empty list: nothing at all. A failure answers INTERNAL with its text.
  std::function<datastore::Result<datastore::Scope>(const model::Caller&, datastore::Store&)> scope = {};
  // Whether a stored record lies within the caller's reach. A record outside answers get and
  // update with NOT_FOUND and the row's text; a delete of it answers as `outside_delete` says.
  std::function<datastore::Result<bool>(const model::Caller&, datastore::Store&, const X&)> within = {};
  // Checks a record before it is written, and may adjust it; `stored` is the current record on
  // update and null on create. A status that is not OK is the answer, and nothing is written.
  std::function<grpc::Status(server::Call&, datastore::Store&, X& record, const X* stored)> before_write = {};
  // After a successful write: `written` is what the store returned (the reply's record).
  std::function<grpc::Status(server::Call&, datastore::Store&, const X& written, const X* stored)> after_write = {};
  // Checks a delete of a stored record; a status that is not OK is the answer.
  std::function<grpc::Status(server::Call&, datastore::Store&, const X& stored)> before_delete = {};
  // Blanks what the caller may not see, in every record that leaves: replies and exports.
  std::function<void(const model::Caller&, X&)> redact = {};
  // Cuts from every record that leaves (replies and exports) what lies outside the caller's
  // scope, reading the store to tell: the groups of a person, the people an issue names. A
  // failure answers INTERNAL with its text.
  std::function<datastore::Status(const model::Caller&, datastore::Store&, X&)> narrow = {};
  // Blanks what no exported file carries, whoever asks, in every row of an export.
  std::function<void(X&)> redact_export = {};
  // The export of an exporting row made by a writer of its own instead of the list exporter:
  // the page's records to the file named `name` (plus the writer's extension), for any export
  // kind but NO_EXPORT; the query's `columns` are not looked at. A failure answers INTERNAL
  // with its text.
  std::function<datastore::Result<Rurove::model::File>(std::string_view name, std::span<const X> page)> export_with =
      {};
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
};

template <class X>
struct Row {
  std::string_view service;    // full service name, "Rurove.api.workcodes.Workcodes"
  Ops<X> store;                // StoreOf<...>()
  std::string_view not_found;  // "Workcode not found", for get and update
  // The list is exporting under this name ("list.deviceGroups" gives "list.deviceGroups.xlsx");
  // empty: `export` and `columns` of the query are not looked at.
  std::string_view export_name = {};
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

// --- The typed half of the frame; the untyped half is in record.cpp. ---
namespace detail {

// The row's operations over the base message type, so that the methods themselves are written
// once for every record kind.
struct Erased {
  const google::protobuf::Descriptor* record = nullptr;
  bool scoped = false;
  bool scopable = false;  // the store's list takes a scope
  // An update reads the stored record first (for the hooks), and hands it to `write`.
  bool reads_first = false;
  // Appends the page's records to the repeated field `data` of `reply` and sets `total`.
  std::function<grpc::Status(server::Call&, datastore::Store&, const Rurove::model::Query&,
                             google::protobuf::Message& reply, const google::protobuf::FieldDescriptor* data,
                             std::int32_t& total)>
      list;
  // Reads one record into `out` (a record, or null to check only); NOT_FOUND with the row's
  // text when it is absent or outside the caller's reach.
  std::function<grpc::Status(server::Call&, datastore::Store&, std::uint32_t, google::protobuf::Message* out,
                             bool for_update)>
      get;
  // Writes `data` (without id: a create) and puts the stored record into `out` (or nowhere).
  std::function<grpc::Status(server::Call&, datastore::Store&, const google::protobuf::Message& data,
                             std::optional<std::uint32_t> id, const google::protobuf::Message* stored,
                             google::protobuf::Message* out)>
      write;
  std::function<grpc::Status(server::Call&, datastore::Store&, std::uint32_t)> remove;
  // The row's redact_export over a row of the list's page, or empty.
  std::function<void(google::protobuf::Message&)> redact_export;
  std::string_view no_data;
  bool update_without_data_looks_up = true;
  std::string_view kind;
  // The extra method: its name (empty: none) and what it does with the id.
  std::string_view extra_method;
  std::function<grpc::Status(server::Call&, datastore::Store&, std::uint32_t)> extra;
  // The row's export_with over the repeated field `data` of `reply`, or empty.
  std::function<datastore::Result<Rurove::model::File>(std::string_view name, const google::protobuf::Message& reply,
                                                       const google::protobuf::FieldDescriptor* data)>
      export_with;
};

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
              std::string_view export_name, Erased erased);

using Handler = std::function<grpc::Status(server::Call&, datastore::Store&, const google::protobuf::Message& request,
                                           google::protobuf::Message& reply)>;
// Registers the method `name` of the service's schema; throws std::logic_error when the schema
// has no such method or its messages are not `request` and `reply`.
void RegisterMethod(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
                    std::string_view name, const google::protobuf::Descriptor* request,
                    const google::protobuf::Descriptor* reply, Handler handler);

// INTERNAL with the error's whole text, or NOT_FOUND with `not_found` when the error carries
// the store's no-rows condition and `not_found` is not empty, or FAILED_PRECONDITION with the
// text when a guarded delete kept a row still in use.
grpc::Status FromStore(const datastore::Error& error, std::string_view not_found = {});
grpc::Status NotFound(std::string_view text);
// The caller the chain resolved, or null; NoCaller is INTERNAL for a hook that needs one.
const model::Caller* CallerOf(const server::Call& call);
// The most bytes the call's reply may take (server::Call::reply_limit).
std::size_t ReplyLimitOf(const server::Call& call);
std::optional<grpc::Status> NoCaller(const server::Call& call);
datastore::Executor& StoreDb(datastore::Store& store);

// The row's redact and narrow over a record about to leave; without a caller nothing is done.
template <class X>
grpc::Status leaving(const Hooks<X>& hooks, server::Call& call, datastore::Store& store, X& record) {
  const model::Caller* caller = CallerOf(call);
  if (caller == nullptr) return grpc::Status::OK;
  if (hooks.redact) hooks.redact(*caller, record);
  if (hooks.narrow) {
    if (auto s = hooks.narrow(*caller, store, record); !s) return FromStore(s.error());
  }
  return grpc::Status::OK;
}

template <class X>
Erased Erase(const Row<X>& row) {
  Erased e;
  e.record = X::descriptor();
  e.scoped = static_cast<bool>(row.hooks.scope);
  e.scopable = row.store.scopable;
  e.reads_first = row.hooks.within || row.hooks.before_write || row.hooks.after_write;
  if (row.hooks.redact_export)
    e.redact_export = [blank = row.hooks.redact_export](google::protobuf::Message& m) { blank(static_cast<X&>(m)); };
  if (row.hooks.export_with)
    e.export_with = [write = row.hooks.export_with](std::string_view name, const google::protobuf::Message& reply,
                                                    const google::protobuf::FieldDescriptor* data) {
      const google::protobuf::Reflection* reflection = reply.GetReflection();
      std::vector<X> page;
      page.reserve(static_cast<std::size_t>(reflection->FieldSize(reply, data)));
      for (int i = 0; i < reflection->FieldSize(reply, data); ++i)
        page.push_back(static_cast<const X&>(reflection->GetRepeatedMessage(reply, data, i)));
      return write(name, std::span<const X>(page));
    };
  const Ops<X> ops = row.store;
  const Hooks<X> hooks = row.hooks;
  const std::string_view not_found = row.not_found;
  const std::string_view update_not_found = row.update_not_found.empty() ? row.not_found : row.update_not_found;
  e.no_data = row.no_data;
  e.kind = row.kind;
  e.update_without_data_looks_up = row.update_without_data_looks_up;
  if (row.extra) {
    e.extra_method = row.extra->method;
    auto read = row.extra->get != nullptr ? row.extra->get : ops.get;
    e.extra = [read, extra = *row.extra](server::Call& call, datastore::Store& store,
                                         std::uint32_t id) -> grpc::Status {
      auto got = read(StoreDb(store), id);
      if (!got) return FromStore(got.error(), extra.not_found);
      return extra.run(call, store, *got);
    };
  }
  const OutsideDelete outside_delete = row.outside_delete;

  e.list = [ops, hooks](server::Call& call, datastore::Store& store, const Rurove::model::Query& query,
                        google::protobuf::Message& reply, const google::protobuf::FieldDescriptor* data,
                        std::int32_t& total) -> grpc::Status {
    datastore::Scope scope;
    if (hooks.scope) {
      if (auto missing = NoCaller(call)) return *missing;
      auto got = hooks.scope(*CallerOf(call), store);
      if (!got) return FromStore(got.error());
      scope = std::move(*got);
    }
    auto page = ops.list(StoreDb(store), query, scope, ReplyLimitOf(call));
    if (!page) return FromStore(page.error());
    total = page->total;
    const google::protobuf::Reflection* reflection = reply.GetReflection();
    for (X& x : page->data) {
      if (grpc::Status s = leaving(hooks, call, store, x); !s.ok()) return s;
      static_cast<X*>(reflection->AddMessage(&reply, data))->Swap(&x);
    }
    return grpc::Status::OK;
  };

  e.get = [ops, hooks, not_found, update_not_found](server::Call& call, datastore::Store& store, std::uint32_t id,
                                                    google::protobuf::Message* out, bool for_update) -> grpc::Status {
    auto got = ops.get(StoreDb(store), id);
    if (!got) return FromStore(got.error(), for_update ? update_not_found : not_found);
    if (hooks.within) {
      if (auto missing = NoCaller(call)) return *missing;
      auto inside = hooks.within(*CallerOf(call), store, *got);
      if (!inside) return FromStore(inside.error());
      if (!*inside) return NotFound(not_found);
    }
    if (!for_update) {
      if (grpc::Status s = leaving(hooks, call, store, *got); !s.ok()) return s;
    }
    if (out) static_cast<X*>(out)->Swap(&*got);
    return grpc::Status::OK;
  };

  e.write = [ops, hooks, update_not_found](server::Call& call, datastore::Store& store,
                                           const google::protobuf::Message& data, std::optional<std::uint32_t> id,
                                           const google::protobuf::Message* stored,
                                           google::protobuf::Message* out) -> grpc::Status {
    X record = static_cast<const X&>(data);
    const X* before = static_cast<const X*>(stored);
    if (hooks.before_write) {
      if (grpc::Status s = hooks.before_write(call, store, record, before); !s.ok()) return s;
    }
    auto written = ops.write(StoreDb(store), std::move(record), id);
    if (!written) return FromStore(written.error(), id ? update_not_found : std::string_view{});
    if (hooks.after_write) {
      if (grpc::Status s = hooks.after_write(call, store, *written, before); !s.ok()) return s;
    }
    if (grpc::Status s = leaving(hooks, call, store, *written); !s.ok()) return s;
    if (out) static_cast<X*>(out)->Swap(&*written);
    return grpc::Status::OK;
  };

  e.remove = [ops, hooks, not_found, outside_delete](server::Call& call, datastore::Store& store,
                                                     std::uint32_t id) -> grpc::Status {
    if (hooks.within || hooks.before_delete) {
      auto got = ops.get(StoreDb(store), id);
      if (!got) {
        // A missing id succeeds, as the store's delete would.
        if (got.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
        return FromStore(got.error());
      }
      if (hooks.within) {
        if (auto missing = NoCaller(call)) return *missing;
        auto inside = hooks.within(*CallerOf(call), store, *got);
        if (!inside) return FromStore(inside.error());
        if (!*inside) return outside_delete == OutsideDelete::Nothing ? grpc::Status::OK : NotFound(not_found);
      }
      if (hooks.before_delete) {
        if (grpc::Status s = hooks.before_delete(call, store, *got); !s.ok()) return s;
      }
    }
    // A store that keeps several kinds in one table answers no-rows for a row of another kind,
    // which is not this service's to delete: NOT_FOUND, as its get says.
    if (auto s = ops.remove(StoreDb(store), id); !s) return FromStore(s.error(), not_found);
    return grpc::Status::OK;
  };
  return e;
}

}  // namespace detail

// Registers one method of the service's schema by name: no store answers INTERNAL "database has
// not been instanciated" and the handler is not called; otherwise the handler answers.
template <class Req, class Resp>
void Method(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
            std::string_view name,
            std::function<grpc::Status(server::Call&, datastore::Store&, const Req&, Resp&)> handler) {
  detail::RegisterMethod(
      dispatcher, std::move(store), service, name, Req::descriptor(), Resp::descriptor(),
      [handler = std::move(handler)](server::Call& call, datastore::Store& s, const google::protobuf::Message& request,
                                     google::protobuf::Message& reply) {
        return handler(call, s, static_cast<const Req&>(request), static_cast<Resp&>(reply));
      });
}

// Registers the row's five methods on the dispatcher; the service object lives as long as it.
template <class X>
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, const Row<X>& row) {
  detail::Register(dispatcher, std::move(store), row.service, row.export_name, detail::Erase(row));
}

}  // namespace api::record
