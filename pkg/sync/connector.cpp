/*
 * Keeps a process-wide table of connectors by driver name and opens databases through it.
 * Registration and scoped replacement both go through exchange, which swaps an entry under the
 * registry's mutex. Open looks the connector up under that lock but calls it unlocked.
 * OpenDatabase derives the connection from a record and passes a failure's text through
 * MaskPassword.
 */
#include "pkg/sync/connector.h"

#include <map>
#include <mutex>
#include <utility>

#include "Rurove/model/database.pb.h"

namespace syncer {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Connector, std::less<>> connectors;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Swaps in `connector` and answers what was registered before.
Connector exchange(std::string driver, Connector connector) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Connector previous;
  if (auto it = r.connectors.find(driver); it != r.connectors.end()) {
    previous = std::move(it->second);
    r.connectors.erase(it);
  }
  // An empty connector leaves the driver unregistered.
  if (connector) r.connectors.emplace(std::move(driver), std::move(connector));
  return previous;
}

}  // namespace

void RegisterConnector(std::string driver, Connector connector) { exchange(std::move(driver), std::move(connector)); }

Result<std::unique_ptr<Data>> Open(const Connection& connection) {
  // A copy, so the call below stays valid if another thread replaces the entry meanwhile.
  Connector connector;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.connectors.find(connection.driver); it != r.connectors.end()) connector = it->second;
  }
  if (!connector)
    return std::unexpected<Error>(
        Error("no connector for driver \"" + connection.driver + "\"").Wrap("cannot open database"));
  // Outside the lock: opening may take as long as the network does.
  auto opened = connector(connection);
  if (opened && *opened == nullptr)
    return std::unexpected<Error>(Error("the connector gave no connection").Wrap("cannot open database"));
  return opened;
}

Result<std::unique_ptr<Data>> OpenDatabase(const Rurove::model::Database& record) {
  const dsn::FormatedDSN texts = dsn::FormatDSN(record);
  auto opened = Open(Connection{texts.driver, texts.dsn, dsn::ConnectionFields(record)});
  if (!opened)
    return std::unexpected(Error(dsn::MaskPassword(opened.error().text(), record.username(), record.password())));
  return opened;
}

// exchange gets a copy of driver_, since the destructor needs the name again.
ScopedConnector::ScopedConnector(std::string driver, Connector connector)
    : driver_(std::move(driver)), previous_(exchange(driver_, std::move(connector))) {}

// If nothing was registered before, previous_ is empty and this unregisters the driver. Nested
// scopes for one driver must end in reverse order.
ScopedConnector::~ScopedConnector() { exchange(driver_, std::move(previous_)); }

}  // namespace syncer
