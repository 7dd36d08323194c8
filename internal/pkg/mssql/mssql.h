// The SQL Server session: unixODBC with the FreeTDS driver ("FreeTDS"), TDS 7.4, wide-character
// calls, UTF-8 on our side.
//
//   mssql::Setup();                                  // once, at start, before any thread
//   auto s = mssql::Open(dsn::ConnectionFields(record), {});
//   auto rows = (*s)->Query("SELECT k, name FROM dbo.Items WHERE k = @p1", {{7}});
//   auto ret = (*s)->Call("dbo.spe_AddOrUpdateUser", {{"LogicalCode", code}, ...});
//
// Connections are made from the record's fields, never from its connection text. Encryption
// is required and the server's certificate and host name are checked against the system roots
// and the given certificate pool; a record's own parameters may turn that down with
// "encrypt=disable" or "trustservercertificate=true" (each connect then logs a warning). No
// other parameter reaches the driver. The driver reads certificate settings only from its
// configuration file, so Setup points it (FREETDSCONF) at a file of this process alone, in
// memory, with one section per connection target; the file holds no password.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/executor.h"
#include "internal/pkg/dsn/dsn.h"

namespace mssql {

// The SQL type a value is bound with. kAuto takes it from the value: integers (unsigned ones
// too, as long as they fit) BIGINT, double FLOAT, text NVARCHAR, Blob VARBINARY, DateTime
// DATETIME2 (UTC, whole seconds); an untyped NULL goes as NVARCHAR.
enum class Type { kAuto, kBigInt, kBit, kFloat, kNVarChar, kVarBinary, kDateTime2 };

struct Arg {
  Arg(datastore::Value v = {}, Type t = Type::kAuto) : value(std::move(v)), type(t) {}
  // clang-format 14 mangles requires-clauses.
  // clang-format off
  template <class T>
    requires std::constructible_from<datastore::Value, T>
  Arg(T v) : value(std::move(v)) {}
  // clang-format on

  datastore::Value value;
  Type type = Type::kAuto;
};

// A NULL of the given type, and a bit.
inline Arg Null(Type t) { return Arg(datastore::Value(), t); }
inline Arg Bit(bool b) { return Arg(datastore::Value(b), Type::kBit); }

struct NamedArg {
  std::string name;  // without "@"
  Arg arg;
};

struct Options {
  std::chrono::seconds login_timeout{10};
  std::chrono::seconds statement_timeout{60};
  // Certificates trusted beside the system roots: PEM files, and PEM text (the server's own
  // certificate pool).
  std::vector<std::filesystem::path> ca_files;
  std::string ca_pem;
};

// What a connection's own parameters make of its protection: the login is encrypted and the
// server's certificate checked, unless "encrypt=disable" (neither) or "trustservercertificate=
// true" (no check) say otherwise. The names of the parameters that change nothing go to
// *ignored.
struct Protection {
  bool encrypt = true;
  bool verify = true;
  friend bool operator==(const Protection&, const Protection&) = default;
};
Protection ProtectionOf(const dsn::Fields& fields, std::vector<std::string>* ignored = nullptr);

// Positional "@p1", "@p2", ... ("@P1" too) rewritten to "?" with the values in marker order;
// quoted text, bracketed names and comments are left alone. A marker beyond args is an error.
struct Positional {
  std::string sql;
  std::vector<std::size_t> order;  // args index for each "?"
};
datastore::Result<Positional> RewriteMarkers(std::string_view sql, std::size_t args);

// The text of the procedure call: output variable, call with each argument named, variable
// read back. Names must be plain identifiers (schema.name for the procedure).
datastore::Result<std::string> CallText(std::string_view procedure, std::span<const NamedArg> args,
                                        std::string_view output);

// One value of a connection text: bare when it holds no ";", "{", "}" and no blank at either
// end, else braced; always followed by ";". A value holding "};" cannot be written (error).
datastore::Result<std::string> ConnectionValue(std::string_view name, std::string_view value);

class Session {
 public:
  virtual ~Session() = default;
  // Rows of the first result set, read by column name as the store's rows are.
  virtual datastore::Result<datastore::Rows> Query(std::string_view sql, std::span<const Arg> args) = 0;
  virtual datastore::Result<datastore::ExecResult> Exec(std::string_view sql, std::span<const Arg> args) = 0;
  // Runs procedure with its arguments by name and a BIGINT output `output` that starts at 0.
  virtual datastore::Result<std::int64_t> Call(std::string_view procedure, std::span<const NamedArg> args,
                                               std::string_view output = "ret") = 0;
  virtual datastore::Status Ping() = 0;
  virtual void Close() = 0;

  datastore::Result<datastore::Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  datastore::Result<datastore::ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  datastore::Result<std::int64_t> Call(std::string_view procedure, std::initializer_list<NamedArg> args,
                                       std::string_view output = "ret") {
    return Call(procedure, std::span<const NamedArg>(args.begin(), args.size()), output);
  }
};

// Points the driver at this process's own configuration file. Call at start, before any
// thread; later calls change nothing. Open fails until it has run.
datastore::Status Setup();

// Connects as the fields say (driver "sqlserver"). Fails before connecting on a host that is
// not a host name or IP literal, or a user name, password or database holding "};".
datastore::Result<std::unique_ptr<Session>> Open(const dsn::Fields& fields, const Options& options);

}  // namespace mssql
