// The record frame's typed half, which record.h's templates expand into: a row's operations
// and hooks over the base message type, so that the methods themselves are written once, in
// record.cpp, for every record kind. Services include record.h, never this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "api/record/device.h"
#include "api/record/record.h"
#include "datastore/personhold.h"

namespace api::record {

namespace detail {

// The row's operations over the base message type, so that the methods themselves are written
// once for every record kind.
struct Erased {
  const google::protobuf::Descriptor* record = nullptr;
  bool scoped = false;
  bool scopable = false;  // the store's list takes a scope
  // An update reads the stored record first (for the hooks), and hands it to `write`.
  bool reads_first = false;
  // The row's writes run in one transaction that locks the record first (Ops::lock); an
  // update's `write` then reads the stored record itself, once, inside it, and hands it to the
  // store's write, which only writes.
  bool locked = false;
  // Appends the page's records to the repeated field `data` of `reply` and sets `total`.
  std::function<grpc::Status(server::Call&, datastore::Store&, const Rurove::model::Query&,
                             google::protobuf::Message& reply, const google::protobuf::FieldDescriptor* data,
                             std::int32_t& total)>
      list;
  // The list record by record, as an export reads it: sets `total`, then hands each record,
  // past the row's redact and narrow, to `visit` (which may change it), none held. A failure of
  // `visit` answers as FromStore does.
  std::function<grpc::Status(server::Call&, datastore::Store&, const Rurove::model::Query&, std::int32_t& total,
                             const std::function<datastore::Status(google::protobuf::Message&)>& visit)>
      each;
  // Reads one record into `out` (a record, or null to check only); NOT_FOUND with the row's
  // text when it is absent or outside the caller's reach.
  std::function<grpc::Status(server::Call&, datastore::Store&, std::uint32_t, google::protobuf::Message* out,
                             bool for_update)>
      get;
  // Writes `data` (without id: a create) and puts the stored record into `out` (or nowhere);
  // `stored` is the record read before, null when there is none or the write reads it itself.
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
  // The row's export_with over records of the row's type, or empty.
  std::function<datastore::Result<Rurove::model::File>(std::string_view name,
                                                       const datastore::Each<google::protobuf::Message>& page)>
      export_with;
};

// Registers the row's methods, each with its rule (AppendRules of `declared`).
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, const Declared& declared,
              std::string_view export_name, Erased erased);

using Handler = std::function<grpc::Status(server::Call&, datastore::Store&, const google::protobuf::Message& request,
                                           google::protobuf::Message& reply)>;
// Registers the method `name` of the service's schema; throws std::logic_error when the schema
// has no such method or its messages are not `request` and `reply`.
void RegisterMethod(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, std::string_view service,
                    std::string_view name, const google::protobuf::Descriptor* request,
                    const google::protobuf::Descriptor* reply, Handler handler);

// The caller the chain resolved, or null.
const model::Caller* CallerOf(const server::Call& call);
// Where the call's reply takes elements of its last repeated field as wire bytes
// (server::Call::reply_tail), or null for a reply that leaves as a message (REST).
std::string* WireTailOf(server::Call& call);
// The most bytes the call's reply may take (server::Call::reply_limit).
std::size_t ReplyLimitOf(const server::Call& call);
datastore::Executor& StoreDb(datastore::Store& store);

// What one run of a write met: the store's error that ended it for a race (datastore::Raced).
struct WriteRun {
  std::optional<datastore::Error> race;
  // FromStore, noting a race.
  [[nodiscard]] grpc::Status From(const datastore::Error& error, std::string_view not_found = {});
};
// Runs `run` as one write of the store (datastore::Executor::Write), which stays when it answers
// OK and is taken back otherwise; a run that lost a race runs again. On SQLite it may run on
// another writer's thread, under that writer's transaction: it takes no hold of its own.
[[nodiscard]] grpc::Status InWrite(datastore::Executor& db,
                                   const std::function<grpc::Status(datastore::Executor&, WriteRun&)>& run);

// The key a create of a keyed row locks (Ops::keyed): the record's id.
template <class X>
std::optional<std::uint32_t> KeyOf(const X& record) {
  if constexpr (requires { record.id(); })
    return static_cast<std::uint32_t>(record.id());
  else
    return std::nullopt;
}

// An update writes the route's record: the body's own id, which may name another, is set to it,
// so that every hook judges the record that is written.
template <class X>
void SetKey(X& record, std::uint32_t id) {
  if constexpr (requires { record.set_id(record.id()); })
    record.set_id(static_cast<std::remove_cvref_t<decltype(record.id())>>(id));
}
// The body's own id back, once the hooks are done: the store writes the route's record (it is
// handed the route's id) and answers as it always has.
template <class X>
void KeepBodyKey(X& record, const X& body) {
  if constexpr (requires { record.set_id(body.id()); }) record.set_id(body.id());
}

// The person a write of a person's row holds (Ops::person) until it is done; nothing for any
// other row or a create without key. DEADLINE_EXCEEDED when another writer holds the person past
// the call's deadline.
[[nodiscard]] grpc::Status HoldPerson(server::Call& call, datastore::Store& store, bool person,
                                      std::optional<std::uint32_t> key,
                                      std::optional<datastore::PersonHolds::Held>& held);
// Every person of `people` held at once (Hooks::people), once the writes of theirs that let them
// go for the biometric service have ended (PersonHolds::Turn::kWhole), and listed in the call for
// the write's transaction to check against; DEADLINE_EXCEEDED as HoldPerson.
[[nodiscard]] grpc::Status HoldPeople(server::Call& call, datastore::Store& store, std::vector<std::uint32_t> people,
                                      std::optional<datastore::PersonHolds::Held>& held);

// The row's redact and narrow over a record about to leave; without a caller nothing is done.
template <class X>
[[nodiscard]] grpc::Status Leaving(const Hooks<X>& hooks, server::Call& call, datastore::Store& store, X& record) {
  const model::Caller* caller = CallerOf(call);
  if (caller == nullptr) return grpc::Status::OK;
  if (hooks.redact) hooks.redact(*caller, record);
  if (hooks.narrow) {
    if (auto s = hooks.narrow(*caller, StoreDb(store), record); !s) return FromStore(s.error());
  }
  return grpc::Status::OK;
}

// Whether the row's redact and narrow leave a record that leaves as it is, for this call's caller.
template <class X>
bool LeavesAsIs(const Hooks<X>& hooks, const server::Call& call) {
  const model::Caller* caller = CallerOf(call);
  if (caller == nullptr || (!hooks.redact && !hooks.narrow)) return true;
  return hooks.leaves_as_is && hooks.leaves_as_is(*caller);
}

// The caller-scoped list's scope into `scope` (left nullopt for a row without one).
template <class X>
[[nodiscard]] grpc::Status ScopeOf(const Hooks<X>& hooks, server::Call& call, datastore::Store& store,
                                   datastore::Scope& scope) {
  if (!hooks.scope) return grpc::Status::OK;
  if (auto missing = NoCaller(call)) return *missing;
  auto got = hooks.scope(*CallerOf(call), StoreDb(store));
  if (!got) return FromStore(got.error());
  scope = std::move(*got);
  return grpc::Status::OK;
}

template <class X>
Erased Erase(const Row<X>& row) {
  Erased e;
  e.record = X::descriptor();
  e.scoped = static_cast<bool>(row.hooks.scope);
  e.scopable = row.store.scopable;
  // A record on a device (Rights::written_device within it) is judged by that device as it is stored.
  e.reads_first = row.hooks.within || row.hooks.before_write || row.hooks.after_write ||
                  row.rights.written_device.find('.') != std::string_view::npos;
  if (row.hooks.redact_export)
    e.redact_export = [blank = row.hooks.redact_export](google::protobuf::Message& m) { blank(static_cast<X&>(m)); };
  if (row.hooks.export_with)
    e.export_with = [write = row.hooks.export_with](std::string_view name,
                                                    const datastore::Each<google::protobuf::Message>& page) {
      return write(name, [&page](const std::function<datastore::Status(const X&)>& visit) {
        return page([&visit](const google::protobuf::Message& m) { return visit(static_cast<const X&>(m)); });
      });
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
    auto read = ops.get;
    if (row.extra->get != nullptr) read = row.extra->get;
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
    if (grpc::Status s = ScopeOf(hooks, call, store, scope); !s.ok()) return s;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The field's own storage, which only this form reaches (its replacement adds by copying).
    auto& field = *reply.GetReflection()->MutableRepeatedPtrField<X>(&reply, data);
#pragma GCC diagnostic pop
    const int first = field.size();
    std::string* tail = WireTailOf(call);
    if (ops.list_wire && tail != nullptr && first == 0 && LeavesAsIs(hooks, call)) {
      // Nothing reads the records on their way out: their bytes are the reply's.
      auto got = ops.list_wire(StoreDb(store), query, scope, ReplyLimitOf(call), data->number(), *tail);
      if (!got) {
        tail->clear();
        return FromStore(got.error());
      }
      total = *got;
      return grpc::Status::OK;
    }
    if (ops.list_into) {
      // Read in place: each record is built once, where the reply carries it.
      auto got = ops.list_into(StoreDb(store), query, scope, ReplyLimitOf(call), field);
      if (!got) return FromStore(got.error());
      total = *got;
    } else {
      auto page = ops.list(StoreDb(store), query, scope, ReplyLimitOf(call));
      if (!page) return FromStore(page.error());
      total = page->total;
      field.Reserve(first + static_cast<int>(page->data.size()));
      // Each record moves as it stands (a swap of its members); a reply on an arena takes it over.
      for (X& x : page->data) field.AddAllocated(new X(std::move(x)));
    }
    for (int i = first; i < field.size(); ++i)
      if (grpc::Status s = Leaving(hooks, call, store, *field.Mutable(i)); !s.ok()) return s;
    return grpc::Status::OK;
  };

  e.each = [ops, hooks](server::Call& call, datastore::Store& store, const Rurove::model::Query& query,
                        std::int32_t& total,
                        const std::function<datastore::Status(google::protobuf::Message&)>& visit) -> grpc::Status {
    datastore::Scope scope;
    if (grpc::Status s = ScopeOf(hooks, call, store, scope); !s.ok()) return s;
    // A hook's refusal stops the reading and is the answer as it is.
    grpc::Status refused = grpc::Status::OK;
    const auto one = [&](X& x) -> datastore::Status {
      refused = Leaving(hooks, call, store, x);
      if (!refused.ok()) return datastore::fail(datastore::ErrorKind::Other, refused.error_message());
      return visit(x);
    };
    datastore::Status read;
    if (ops.each) {
      read = ops.each(StoreDb(store), query, scope, total, one);
    } else if (auto page = ops.list(StoreDb(store), query, scope, datastore::kAnyReplySize); !page) {
      read = std::unexpected(std::move(page.error()));
    } else {
      total = page->total;
      for (X& x : page->data)
        if (read = one(x); !read) break;
    }
    if (!refused.ok()) return refused;
    if (!read) return FromStore(read.error());
    return grpc::Status::OK;
  };

  // The device a stored record is on, as its writes name it (Rights::written_device, within the
  // request's record): a write or a removal of the record reaches that device too.
  const std::string_view written = row.rights.written_device;
  const std::string stored_device(written.find('.') == std::string_view::npos ? std::string_view{}
                                                                              : written.substr(written.find('.') + 1));
  const auto device_within = [stored_device](server::Call& call, datastore::Executor& db,
                                             const X& stored) -> grpc::Status {
    if (stored_device.empty()) return grpc::Status::OK;
    if (auto missing = NoCaller(call)) return *missing;
    std::optional<Rurove::model::Device> device;
    return DeviceWithin(db, *CallerOf(call), DeviceNamed(stored_device, stored), false, device);
  };

  // The stored record through `db`, within the caller's reach; for an update, on a device within
  // it too.
  auto read = [ops, hooks, not_found, update_not_found, device_within](server::Call& call, datastore::Executor& db,
                                                                       std::uint32_t id, X& out, bool for_update,
                                                                       WriteRun& run) -> grpc::Status {
    auto got = ops.get(db, id);
    if (!got) return run.From(got.error(), for_update ? update_not_found : not_found);
    if (hooks.within) {
      if (auto missing = NoCaller(call)) return *missing;
      auto inside = hooks.within(*CallerOf(call), db, *got);
      if (!inside) return run.From(inside.error());
      if (!*inside) return NotFound(not_found);
    }
    if (for_update) {
      if (grpc::Status s = device_within(call, db, *got); !s.ok()) return s;
    }
    out.Swap(&*got);
    return grpc::Status::OK;
  };

  e.get = [read, hooks](server::Call& call, datastore::Store& store, std::uint32_t id, google::protobuf::Message* out,
                        bool for_update) -> grpc::Status {
    X got;
    WriteRun run;
    if (grpc::Status s = read(call, StoreDb(store), id, got, for_update, run); !s.ok()) return s;
    if (!for_update) {
      if (grpc::Status s = Leaving(hooks, call, store, got); !s.ok()) return s;
    }
    if (out) static_cast<X*>(out)->Swap(&got);
    return grpc::Status::OK;
  };

  // Only a write that reads before it writes needs the frame's own write: the store's own
  // writes lock what they read.
  const bool locked = ops.lock != nullptr && (e.reads_first || row.hooks.before_delete);
  e.locked = locked;
  e.write = [ops, hooks, read, update_not_found, locked](
                server::Call& call, datastore::Store& store, const google::protobuf::Message& data,
                std::optional<std::uint32_t> id, const google::protobuf::Message* stored,
                google::protobuf::Message* out) -> grpc::Status {
    std::optional<X> before;
    if (stored) before = static_cast<const X&>(*stored);
    std::optional<X> written;
    const X& given = static_cast<const X&>(data);
    const std::optional<std::uint32_t> key = id ? id : ops.keyed ? KeyOf(given) : std::nullopt;
    std::optional<datastore::PersonHolds::Held> held;
    if (!hooks.people) {
      if (grpc::Status s = HoldPerson(call, store, ops.person, key, held); !s.ok()) return s;
    }
    if (hooks.prepare || hooks.people) {
      X record = given;
      if (id) SetKey(record, *id);
      std::optional<X> now = before;
      if (id && !now) {
        now.emplace();
        WriteRun once;
        if (grpc::Status s = read(call, StoreDb(store), *id, *now, true, once); !s.ok()) return s;
      }
      if (hooks.people) {
        auto people = hooks.people(call, StoreDb(store), record, now ? &*now : nullptr);
        if (!people) return FromStore(people.error());
        if (ops.person && key) people->push_back(*key);
        if (grpc::Status s = HoldPeople(call, store, std::move(*people), held); !s.ok()) return s;
      }
      if (hooks.prepare) {
        if (grpc::Status s = hooks.prepare(call, StoreDb(store), record, now ? &*now : nullptr); !s.ok()) return s;
      }
    }
    auto attempt = [&](datastore::Executor& db, WriteRun& run) -> grpc::Status {
      X record = given;
      if (id) SetKey(record, *id);
      if (locked) {
        if (key) {
          if (auto l = ops.lock(db, *key); !l) return run.From(l.error());
        }
        // The record once, under the lock: what the hooks judge is what the store writes over.
        if (id) {
          before.emplace();
          if (grpc::Status s = read(call, db, *id, *before, true, run); !s.ok()) return s;
        }
      }
      if (hooks.before_write) {
        if (grpc::Status s = hooks.before_write(call, db, record, before ? &*before : nullptr); !s.ok()) return s;
      }
      if (id) KeepBodyKey(record, given);
      auto w = ops.write(db, std::move(record), id, locked && id ? &*before : nullptr);
      if (!w) return run.From(w.error(), id ? update_not_found : std::string_view{});
      written = std::move(*w);
      return grpc::Status::OK;
    };
    std::shared_ptr<void> creating;
    if (!id && ops.creating) {
      auto taken = ops.creating(store);
      if (!taken) return FromStore(taken.error());
      creating = std::move(*taken);
    }
    WriteRun once;
    grpc::Status written_as = locked ? InWrite(StoreDb(store), attempt) : attempt(StoreDb(store), once);
    creating.reset();
    if (!written_as.ok()) return written_as;
    if (hooks.after_write) {
      if (grpc::Status s = hooks.after_write(call, StoreDb(store), *written, before ? &*before : nullptr); !s.ok())
        return s;
    }
    if (grpc::Status s = Leaving(hooks, call, store, *written); !s.ok()) return s;
    if (out) static_cast<X*>(out)->Swap(&*written);
    return grpc::Status::OK;
  };

  e.remove = [ops, hooks, not_found, outside_delete, locked, device_within, stored_device](
                 server::Call& call, datastore::Store& store, std::uint32_t id) -> grpc::Status {
    std::optional<datastore::PersonHolds::Held> held;
    if (grpc::Status s = HoldPerson(call, store, ops.person, id, held); !s.ok()) return s;
    auto attempt = [&](datastore::Executor& db, WriteRun& run) -> grpc::Status {
      if (locked) {
        if (auto l = ops.lock(db, id); !l) return run.From(l.error());
      }
      if (hooks.within || hooks.before_delete || !stored_device.empty()) {
        auto got = ops.get(db, id);
        if (!got) {
          // A missing id succeeds, as the store's delete would.
          if (got.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
          return run.From(got.error());
        }
        if (hooks.within) {
          if (auto missing = NoCaller(call)) return *missing;
          auto inside = hooks.within(*CallerOf(call), db, *got);
          if (!inside) return run.From(inside.error());
          if (!*inside) return outside_delete == OutsideDelete::Nothing ? grpc::Status::OK : NotFound(not_found);
        }
        if (grpc::Status s = device_within(call, db, *got); !s.ok()) return s;
        if (hooks.before_delete) {
          if (grpc::Status s = hooks.before_delete(call, db, *got); !s.ok()) return s;
        }
      }
      // A store that keeps several kinds in one table answers no-rows for a row of another kind,
      // which is not this service's to delete: NOT_FOUND, as its get says.
      if (auto s = ops.remove(db, id); !s) return run.From(s.error(), not_found);
      return grpc::Status::OK;
    };
    WriteRun once;
    return locked ? InWrite(StoreDb(store), attempt) : attempt(StoreDb(store), once);
  };
  return e;
}

}  // namespace detail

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

template <class X>
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store, const Row<X>& row) {
  const Declared declared{.service = row.service,
                          .rights = row.rights,
                          .extra_method = row.extra ? row.extra->method : std::string_view{},
                          .extra_bit = row.extra ? row.extra->bit : 0,
                          .scoped = static_cast<bool>(row.hooks.scope)};
  detail::Register(dispatcher, std::move(store), declared, row.export_name, detail::Erase(row));
}

}  // namespace api::record
