// Where a connection goes: the parameters of a connection, field by field, and the connection texts
// that programs writing their own (tests, tools) read into them. Plain values, no I/O; safe to
// copy and to read from any thread.
//
// Connections are made from ConnectParams, field by field: the host, user, password and
// database go to the driver as separate arguments and the file path to SQLite as it is, so no
// character in them can turn into an option or another server.
//
// Connection texts (ParseDsn). Never build one from stored values to connect with: a "@", "/" or
// "?" in a value would be read back as something else.
//   "sqlite3": a file path, optionally followed by "?key=value&..."; "_busy_timeout" (ms) is
//              read, every other key is ignored (foreign keys are on whatever "_fk" says).
//              ":memory:" gives a pool of one connection.
//   "mysql":   "[user[:password]@][tcp(host[:port])|unix(/path)]/[dbname][?key=value&...]";
//              "timeout" (connect timeout, as "5s" or "500ms") is read, every other key is
//              ignored (multi-statement scripts and time parsing are always on).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/error.h"

namespace datastore {

// The connection text with its password replaced by "*****", for log lines.
std::string MaskDsn(std::string_view dsn);

// Where a connection goes, field by field. Each value is used as it is; none is read for
// delimiters.
struct ConnectParams {
  std::string driver;  // "sqlite3" or "mysql"

  // SQLite: the file. "?", "&" and a leading "file:" are part of the name (the path is never
  // read as a URI). ":memory:" is a private in-memory database.
  std::string path;
  // How long a connection waits for a lock; unset: PoolOptions::busy_timeout.
  std::optional<std::chrono::milliseconds> busy_timeout;
  // The page cache of each connection, in KiB (PRAGMA cache_size); 0: SQLite's own (2 MB).
  std::int64_t cache_kib = 0;

  // MariaDB. With `socket` set the connection goes to that unix socket, otherwise over TCP to
  // `host` ("127.0.0.1" when empty; an IPv6 address with or without brackets) and `port`
  // (3306 when 0).
  std::string host;
  std::uint32_t port = 0;
  std::string socket;
  std::string user;  // empty: no login name and no password are sent
  std::string password;
  std::string database;  // the default database; empty for none
  std::chrono::seconds connect_timeout{10};
  // How long one read from or write to the server may wait; 0: as long as the server takes.
  // Connections to outside servers set them, so a server that stops answering ends the call.
  std::chrono::seconds read_timeout{0};
  std::chrono::seconds write_timeout{0};

  // The database name the system uses in messages: the file path for SQLite, the database
  // otherwise.
  const std::string& name() const { return driver == "sqlite3" ? path : database; }

  // The connection in the text form above with the password as "*****", for log lines and
  // error texts (written from the fields, not for reading back).
  std::string masked() const;

  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// Applies one driver option given as name and value, as the connection texts name them:
//   sqlite3: "_busy_timeout" / "_timeout" (milliseconds); "_fk" / "_foreign_keys" are
//            accepted and change nothing (foreign keys are always on).
//   mysql:   "timeout" (connect timeout, a duration as "5s", "500ms", "1m30s").
// Other names are ignored, as drivers ignore options they do not know. A bad value for a
// known name is an Argument error naming the option (never the password).
Status SetOption(ConnectParams& params, std::string_view name, std::string_view value);

// Reads a connection text of the form above into fields (Argument error when it cannot be
// read; the text appears in it masked). For texts that a program writes itself.
Result<ConnectParams> ParseDsn(std::string_view driver, std::string_view dsn);

namespace detail {
// The Argument error for a driver name that is neither "sqlite3" nor "mysql".
Error UnknownDriver(std::string_view driver);
}  // namespace detail

}  // namespace datastore
