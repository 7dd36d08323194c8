/*
 * Publishes the migration source connections as a record service by filling in one Row and giving
 * it to record::Register. The store functions named in the Row do the listing, reading, writing,
 * deleting and locking. The extra method takes the record it is asked for and hands it to Probe,
 * whose status becomes the answer.
 */
#include "api/plugins/duvivuv/migrations/migrations.h"

#include "api/plugins/connection.h"
#include "api/record/record.h"
#include "datastore/configuration.h"

namespace api::plugins::duvivuv::migrations {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using Rurove::model::Database;
  // Access is decided under the key duvivuvdatabases, not under a key named after migrations, so a
  // grant on that key counts here too. The test call asks for the read bit only.
  record::Register(
      dispatcher, std::move(store),
      record::Row<Database>{
          .service = "Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetDuvivuvMigrations,
                                                     .get = &datastore::GetDuvivuvMigration,
                                                     .write = &datastore::CreateOrUpdateDuvivuvMigration,
                                                     .remove = &datastore::DeleteDuvivuvMigration,
                                                     .lock = &datastore::LockConfiguration}),
          .not_found = "Migrations not found",
          .rights = {.key = "duvivuvdatabases"},
          .hooks = ConnectionHooks(),
          .no_data = "the request has no data",
          .update_without_data_looks_up = false,
          .extra = record::Extra<Database>{.method = "TestDuvivuvMigration",
                                           .not_found = "Migrations not found",
                                           .run = [](server::Call&, datastore::Store&,
                                                     const Database& d) { return Probe(d, "TestDuvivuvMigration"); },
                                           .bit = server::kRead},
          .kind = "DuvivuvMigration",
      });
}

}  // namespace api::plugins::duvivuv::migrations
