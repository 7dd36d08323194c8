/*
 * Turns a database record into the connection strings its driver takes, or into separate fields,
 * and hides passwords in finished text. The string builders and the field reader both start from
 * one rewrite of the record by type, so the fixed parameters and the split SQL Server host agree
 * in both forms. The plain and the masked string differ only in the password handed to the shared
 * builder. Masking of free text works apart from this, on the text, a user name and a password
 * alone.
 */
#include "internal/pkg/dsn/dsn.h"

#include "Rurove/model/database.pb.h"
#include "internal/pkg/text/text.h"

namespace dsn {
namespace {

using Rurove::model::Database;

// The record after the type's rewrite: driver, fixed parameters in front of the record's own,
// and for SQL Server the host split from its instance. Worked on a copy of the fields.
struct Shape {
  std::string driver;
  std::string host;
  std::string instance;
  std::string database;  // what stands after the server part
  std::string params;
};

// A type outside the switch keeps an empty driver and its fields as they came. The fixed
// parameters end in ';' because build and ConnectionFields both split on it.
Shape shape(const Database& record) {
  Shape s{"", record.host(), "", record.database(), record.params()};
  switch (record.type()) {
    case Rurove::model::SQLITE3:
      s.driver = "sqlite3";
      s.params = "_fk=true;" + s.params;
      break;
    case Rurove::model::MYSQL:
      s.driver = "mysql";
      s.params = "multiStatements=true;parseTime=true;" + s.params;
      break;
    case Rurove::model::MSSQL: {
      s.driver = "sqlserver";
      // SQL Server takes its database as a parameter, so the name is copied here before it is
      // cleared; left in place, build would also append it as "/name".
      s.params = "database=" + s.database + ";encrypt=disable;" + s.params;
      s.database.clear();
      // "host/instance[/more]": the pieces after the second are dropped.
      if (auto slash = s.host.find('/'); slash != std::string::npos) {
        // "db1/inst/x" gives rest "inst/x", instance "inst" and host "db1"; the host is cut last
        // because rest is read from it.
        std::string rest = s.host.substr(slash + 1);
        s.instance = rest.substr(0, rest.find('/'));
        s.host.resize(slash);
      }
      break;
    }
    case Rurove::model::ORACLE: s.driver = "goracle"; break;
    default: break;
  }
  return s;
}

FormatedDSN build(const Database& record, std::string_view password) {
  const int type = record.type();
  const bool sqlite = type == Rurove::model::SQLITE3;
  const bool mysql = type == Rurove::model::MYSQL;
  Shape s = shape(record);

  FormatedDSN out;
  out.driver = s.driver;
  // Taken from the record, since shape has emptied its own copy for SQL Server.
  out.database = record.database();

  std::string text;
  if (type == Rurove::model::MSSQL) text += "sqlserver://";
  if (!sqlite) {
    if (!record.username().empty()) {
      text += record.username();
      // Without a user name the password is not written at all.
      if (!password.empty()) {
        text += type == Rurove::model::ORACLE ? "/" : ":";
        text += password;
      }
      text += "@";
    }
    if (mysql) text += "tcp";
    if (!s.host.empty()) {
      if (mysql) text += "(";
      text += s.host;
      if (record.port() != 0) text += ":" + std::to_string(record.port());
      if (mysql) text += ")";
    }
    if (!s.instance.empty()) text += "/" + s.instance;
  }
  // The server part alone, kept before database and parameters are added; empty for SQLite, which
  // skips the block above.
  out.dsn_conn = text;

  if (!s.database.empty()) {
    if (!sqlite) text += "/";
    text += s.database;
  }
  if (!s.params.empty()) {
    std::size_t start = 0;
    // "a=1;b=2" becomes "?a=1&b=2"; the last piece has no ';' after it and ends the loop.
    for (bool first = true;; first = false) {
      const std::size_t semi = s.params.find(';', start);
      text += first ? "?" : "&";
      text.append(s.params, start, semi == std::string::npos ? std::string::npos : semi - start);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  out.dsn = std::move(text);
  return out;
}

}  // namespace

FormatedDSN FormatDSN(const Database& record) { return build(record, record.password()); }

FormatedDSN MaskedDSN(const Database& record) {
  // An empty password stays empty, so the mask appears only where a password is set.
  return build(record, record.password().empty() ? std::string_view() : kPasswordMask);
}

// Replaces the password only where it follows the user name or a password key, so the same letters
// elsewhere stay: with "sa" and "db", "sa:db@db:1433" loses only the first "db".
std::string MaskPassword(std::string text, std::string_view username, std::string_view password) {
  if (password.empty()) return text;
  // Where a name may begin: the start, or after a blank, quote, bracket or separator.
  auto starts_word = [&](std::size_t at) {
    return at == 0 || std::string_view(" \t\r\n'\"(/;{,=").find(text[at - 1]) != std::string_view::npos;
  };
  auto at_fold = [&](std::size_t at, std::string_view what) {
    return text.size() - at >= what.size() && text::EqualFold(std::string_view(text).substr(at, what.size()), what);
  };
  auto ends_at = [&](std::size_t at, std::string_view stops) {
    return at == text.size() || stops.find(text[at]) != std::string_view::npos;
  };
  // `at` may equal the text's size but not pass it, or substr throws; the callers check the
  // character or key before it first.
  auto password_at = [&](std::size_t at) { return std::string_view(text).substr(at, password.size()) == password; };
  // The length of the password's place that begins at `at`, or 0.
  auto place = [&](std::size_t at) -> std::size_t {
    if (!starts_word(at)) return 0;
    if (!username.empty() && std::string_view(text).substr(at, username.size()) == username) {
      const std::size_t sep = at + username.size();
      if (sep < text.size() && (text[sep] == ':' || text[sep] == '/') && password_at(sep + 1) &&
          ends_at(sep + 1 + password.size(), "@ \t\r\n'\")")) {
        return sep + 1 - at;
      }
    }
    for (std::string_view key : {"PWD=", "Password="}) {
      if (!at_fold(at, key)) continue;
      const std::size_t v = at + key.size();
      if (v < text.size() && text[v] == '{' && password_at(v + 1) && v + 1 + password.size() < text.size() &&
          text[v + 1 + password.size()] == '}') {
        // Counts the opening brace too, so both braces stay around the mask.
        return key.size() + 1;
      }
      if (password_at(v) && ends_at(v + password.size(), "; \t\r\n")) return key.size();
    }
    return 0;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t lead = place(at);
    if (lead == 0) continue;
    text.replace(at + lead, password.size(), kPasswordMask);
    // Stops on the mask's last character; the loop's own step then moves past it, so the mask is
    // not searched again.
    at += lead + kPasswordMask.size() - 1;
  }
  return text;
}

Fields ConnectionFields(const Database& record) {
  Shape s = shape(record);
  Fields f;
  f.driver = s.driver;
  f.host = s.host;
  f.instance = s.instance;
  f.port = record.port();
  f.database = record.database();
  f.username = record.username();
  f.password = record.password();
  std::string_view rest = s.params;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // Splits at the first '=' only: "a=b=c" gives "a" and "b=c", and an item without one gets an
    // empty value. Repeated names are all kept, in order.
    f.params.emplace_back(std::string(item.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
  }
  return f;
}

}  // namespace dsn
