/*
 * Publishes the Vez database connections as a record service, described by one Row that
 * record::Register connects to the dispatcher. Ordinary reads and writes use the store functions
 * in the Row, with the shared connection hooks around them. The connection test goes another way:
 * it loads the record with a getter of its own and passes it to Probe.
 */
#include "api/plugins/vez/databases/databases.h"

#include "api/plugins/connection.h"
#include "api/record/record.h"
#include "datastore/configuration.h"

namespace api::plugins::vez::databases {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using Rurove::model::Database;
  // The test reads through GetVezDBToConnect while the other calls read through GetVezDB, so a
  // change to one getter does not reach the other. Reading rights under the key vez are enough to
  // run the test.
  record::Register(dispatcher, std::move(store),
                   record::Row<Database>{
                       .service = "Rurove.api.databases.VezDBs",
                       .store = record::StoreOf(record::Functions{.list = &datastore::GetVezDBs,
                                                                  .get = &datastore::GetVezDB,
                                                                  .write = &datastore::CreateOrUpdateVezDB,
                                                                  .remove = &datastore::DeleteVezDB,
                                                                  .lock = &datastore::LockConfiguration}),
                       .not_found = "Vez database not found",
                       .rights = {.key = "vez"},
                       .hooks = ConnectionHooks(),
                       .no_data = "the request has no data",
                       .update_without_data_looks_up = false,
                       .extra = record::Extra<Database>{.method = "TestVezDB",
                                                        .not_found = "Vez database not found",
                                                        .get = &datastore::GetVezDBToConnect,
                                                        .run = [](server::Call&, datastore::Store&,
                                                                  const Database& d) { return Probe(d, "TestVezDB"); },
                                                        .bit = server::kRead},
                       .kind = "VezDB",
                   });
}

}  // namespace api::plugins::vez::databases
