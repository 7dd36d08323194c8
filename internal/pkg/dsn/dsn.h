// Driver names and connection texts of database connection records.
//
// FormatDSN gives the texts by which the system names a connection (the store keeps them, the
// connectors show them). Connections themselves are made from the record's fields (Fields),
// never by reading such a text back: the texts carry user names, passwords and hosts as they
// are, so a password holding "@", "/" or "?" would be read back as something else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rurove::model {
class Database;
}

namespace dsn {

// What stands in a logged text in place of a password.
inline constexpr std::string_view kPasswordMask = "*****";

struct FormatedDSN {
  std::string driver;    // "sqlite3", "mysql", "sqlserver", "goracle"; empty for another type
  std::string database;  // the record's database
  std::string dsn_conn;  // the text up to the server part, without database and parameters
  std::string dsn;       // the whole text

  friend bool operator==(const FormatedDSN&, const FormatedDSN&) = default;
};

// The four texts of a record. The fixed parameters of the type come first in the parameter
// list: "_fk=true" (SQLite), "multiStatements=true", "parseTime=true" (MySQL),
// "database=<database>", "encrypt=disable" (SQL Server). Every item of `params` is written,
// empty ones included, so the text ends in "&" when the record has no parameters of its own.
// The record is not changed, so a record may be formatted any number of times.
FormatedDSN FormatDSN(const Rurove::model::Database& record);

// FormatDSN with the password written as kPasswordMask: the form for log lines and messages.
FormatedDSN MaskedDSN(const Rurove::model::Database& record);

// An error text with the password masked where a driver echoes it as a connection's password:
// after "<username>:" or "<username>/" (the user part of a connection text, up to "@" or the
// end of the word) and as the value of "PWD=" or "Password=" (bare up to ";" or the end, or
// braced). Nothing else in the text is touched, so a short password never masks a piece of
// another word.
std::string MaskPassword(std::string text, std::string_view username, std::string_view password);

// A record's connection in fields, for drivers that take host, user, password and options
// apart, as the connection texts describe it: the same host (a SQL Server host "h/i" gives
// host "h" and instance "i"), the same parameters in the same order with the fixed ones
// first, split into name and value at the first "=" (empty items are left out).
struct Fields {
  std::string driver;
  std::string host;
  std::string instance;  // SQL Server only
  std::uint32_t port = 0;
  std::string database;  // SQLite: the file path
  std::string username;
  std::string password;
  std::vector<std::pair<std::string, std::string>> params;
};

Fields ConnectionFields(const Rurove::model::Database& record);

}  // namespace dsn
