/*
 * Turns the two ids of a definition into Data objects and runs a user pass between them. Settle
 * resolves one id, either to a StoreData over the caller's executor or to a freshly opened
 * connection; FromSync calls it for the source and then the target, and hands both to Prepare,
 * which builds the engine and runs it. Results own their Data through unique_ptr, so an early
 * return releases what was already opened.
 */
#include "pkg/sync/factory/factory.h"

#include <memory>
#include <string>
#include <string_view>

#include "Rurove/model/database.pb.h"
#include "datastore/configuration.h"
#include "datastore/store.h"
#include "datastore/storedata.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/directional/directional.h"
#include "pkg/sync/record/record.h"

namespace syncer::factory {
namespace {

// The texts a side's failures read.
struct Side {
  std::string_view not_found;
  std::string_view error;
  std::string_view open;
};

constexpr Side kSource{"Source not found", "Source error", "Source Open"};
constexpr Side kTarget{"Target not found", "Target error", "Target Open"};

std::unexpected<Error> refuse(std::string_view text) { return std::unexpected(Error(std::string(text))); }

// The local id is tested before the lookup, so it works without a connection record: 999999
// returns on the first line and never reaches GetVezDBToConnect.
Result<std::unique_ptr<Data>> Settle(datastore::Executor& db, std::uint32_t id, const Side& side) {
  if (id == datastore::kLocalStoreID) return std::make_unique<datastore::StoreData>(db);
  auto record = datastore::GetVezDBToConnect(db, id);
  if (!record) {
    // An absent row gets the bare text; any other read failure keeps its own text behind the
    // side's prefix.
    if (record.error().Is(datastore::ErrorKind::NoRows)) return refuse(side.not_found);
    return std::unexpected(Error(record.error().text).Wrap(side.error));
  }
  switch (record->type()) {
    case Rurove::model::ORACLE:  // stands for the own store; nothing is opened
      return std::make_unique<datastore::StoreData>(db);
    case Rurove::model::MSSQL: {
      auto opened = OpenDatabase(*record);
      if (!opened) return std::unexpected(opened.error().Wrap(side.open));
      return opened;
    }
    default: return refuse("Target not suported");
  }
}

}  // namespace

Status Prepare(Data& source, Data& target, Tally* tally) {
  const std::string kind = source.Type();
  // The engine is a temporary that dies with the return statement, so its tally is copied out
  // here. The copy is made for a failed pass too, which lets the caller see how far it got.
  auto run = [tally](Operations&& engine) {
    Status s = engine.SyncUsers();
    if (tally != nullptr) *tally = engine.tally();
    return s;
  };
  if (kind == kRecord) return run(record::Record(source, target));
  if (kind == kInternal || kind == kUnidirectional) return run(directional::Directional(source, target));
  return refuse("type not compatible for synchronization");
}

Status FromSync(datastore::Store* store, const Rurove::model::Synchronization& definition, Tally* tally) {
  // A null store becomes a null executor, so the overload below reports both cases with the same
  // text.
  return FromSync(store == nullptr ? nullptr : &store->db(), definition, tally);
}

Status FromSync(datastore::Executor* db, const Rurove::model::Synchronization& definition, Tally* tally) {
  if (db == nullptr)
    return std::unexpected(Error(std::string(datastore::kNotInstantiated)).Wrap("FromSync database instance"));
  // Each side is closed when it goes out of scope, on every path.
  auto source = Settle(*db, definition.source(), kSource);
  if (!source) return std::unexpected(source.error());
  auto target = Settle(*db, definition.target(), kTarget);
  if (!target) return std::unexpected(target.error());
  if (auto s = Prepare(**source, **target, tally); !s) return std::unexpected(s.error().Wrap("FromSync"));
  return {};
}

}  // namespace syncer::factory
