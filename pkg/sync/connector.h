// Opening a Data for an outside database by driver name.
//
// A connector registers itself for its driver name at start-up ("sqlserver" for the outside
// access-control system); the store's online push and the synchronisation runs then open
// connections through Open without knowing which code serves them. Tests register a stand-in
// the same way.
//
// The returned Data owns its connection: destroying it closes the connection, so whoever
// holds it closes it on every path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/dsn/dsn.h"
#include "pkg/sync/data.h"
#include "pkg/sync/error.h"

namespace Rurove::model {
class Database;
}

namespace syncer {

// What a connection is opened with. `dsn` and `fields.password` carry the password in clear:
// neither goes into a log line or an error text.
struct Connection {
  std::string driver;  // "sqlserver", ...
  std::string dsn;     // the connection text of the record (dsn::FormatDSN)
  dsn::Fields fields;  // the same connection field by field (dsn::ConnectionFields)
};

// Opens a connection and checks it. Answers the open Data, or an error: "cannot open
// database: ..." when it cannot be opened, "connection is not available: ..." when the
// check fails.
using Connector = std::function<Result<std::unique_ptr<Data>>(const Connection&)>;

// Serves `driver` with `connector` from now on, in place of any earlier one; an empty
// connector removes the driver.
void RegisterConnector(std::string driver, Connector connector);

// Opens through the connector of connection.driver. No connector for it: "cannot open
// database: no connector for driver \"<driver>\"".
Result<std::unique_ptr<Data>> Open(const Connection& connection);

// Opens the connection of a stored connection record through the connector of its driver:
// the driver and text of dsn::FormatDSN, the fields of dsn::ConnectionFields. An error's text
// never holds the record's password (it reads dsn::kPasswordMask there).
Result<std::unique_ptr<Data>> OpenDatabase(const Rurove::model::Database& record);

// Registers a connector for the lifetime of the object and puts back what was there before
// (tests).
class ScopedConnector {
 public:
  ScopedConnector(std::string driver, Connector connector);
  ~ScopedConnector();
  ScopedConnector(const ScopedConnector&) = delete;
  ScopedConnector& operator=(const ScopedConnector&) = delete;

 private:
  std::string driver_;
  Connector previous_;
};

}  // namespace syncer
