// Connection parameters and the connection texts of both drivers.
#include "datastore/connectparams.h"

#include <charconv>
#include <cstdlib>

namespace datastore {

std::string MaskDsn(std::string_view dsn) {
  // "user:password@addr/db?params" and "scheme://user:password@host/...": the user part ends
  // at the last '@' before the last '/', the rule by which such texts are parsed, so a
  // password holding '@' or '/' is still covered.
  std::size_t start = 0;
  if (auto s = dsn.find("://"); s != std::string_view::npos) start = s + 3;
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos || slash < start) slash = dsn.size();
  const std::size_t at = dsn.substr(0, slash).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(dsn);
  const std::size_t colon = dsn.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, start + colon + 1));
  out += "*****";
  out += dsn.substr(at);
  return out;
}

std::string ConnectParams::masked() const {
  if (driver == "sqlite3") return path;
  std::string out;
  if (!user.empty()) {
    out += user;
    if (!password.empty()) out += ":*****";
    out += "@";
  }
  if (!socket.empty()) {
    out += "unix(" + socket + ")";
  } else {
    const std::string h = host.empty() ? std::string("127.0.0.1") : host;
    const bool v6 = h.find(':') != std::string::npos && !h.starts_with('[');
    out += "tcp(" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port == 0 ? 3306u : port) + ")";
  }
  out += "/" + database;
  return out;
}

namespace detail {
Error UnknownDriver(std::string_view driver) {
  return MakeError(ErrorKind::Argument,
                   "unknown database driver \"" + std::string(driver) + "\" (want \"sqlite3\" or \"mysql\")");
}
}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------------
// SQLite's options and connection text: path[?key=value&...]

Status SetSqliteOption(ConnectParams& params, std::string_view name, std::string_view value) {
  if (name == "_busy_timeout" || name == "_timeout") {
    int ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || p != value.data() + value.size() || ms < 0) {
      return fail(ErrorKind::Argument, "option \"" + std::string(name) + "\": \"" + std::string(value) +
                                           "\" is not a number of milliseconds");
    }
    params.busy_timeout = std::chrono::milliseconds(ms);
  }
  // "_fk" and every other name: nothing to set (foreign keys are always on).
  return {};
}

Result<ConnectParams> ParseSqliteDsn(std::string_view dsn) {
  ConnectParams out;
  out.driver = "sqlite3";
  const std::size_t q = dsn.find('?');
  out.path = std::string(dsn.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view params = dsn.substr(q + 1);
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    const std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto s = SetSqliteOption(out, kv.substr(0, eq), kv.substr(eq + 1)); !s) {
      return fail(std::move(s.error()).Wrap("invalid sqlite3 DSN \"" + std::string(dsn) + "\""));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// MariaDB's options and connection text: [user[:password]@][net[(addr)]]/dbname[?key=value&...]

Result<unsigned> parse_duration_seconds(std::string_view v) {
  // Go-style durations as the connection texts write them: "10s", "500ms", "1m", "1m30s".
  double total = 0;
  std::size_t i = 0;
  if (v.empty()) return fail(ErrorKind::Argument, "empty duration");
  while (i < v.size()) {
    std::size_t j = i;
    while (j < v.size() && ((v[j] >= '0' && v[j] <= '9') || v[j] == '.')) ++j;
    if (j == i) return fail(ErrorKind::Argument, "bad duration \"" + std::string(v) + "\"");
    const std::string digits(v.substr(i, j - i));
    char* end = nullptr;
    const double num = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) {
      return fail(ErrorKind::Argument, "bad duration \"" + std::string(v) + "\"");
    }
    std::size_t k = j;
    while (k < v.size() && ((v[k] >= 'a' && v[k] <= 'z') || v[k] == 'u')) ++k;
    const std::string_view unit = v.substr(j, k - j);
    double scale;
    if (unit == "h")
      scale = 3600;
    else if (unit == "m")
      scale = 60;
    else if (unit == "s")
      scale = 1;
    else if (unit == "ms")
      scale = 1e-3;
    else if (unit == "us")
      scale = 1e-6;
    else if (unit == "ns")
      scale = 1e-9;
    else
      return fail(ErrorKind::Argument, "bad duration \"" + std::string(v) + "\"");
    total += num * scale;
    i = k;
  }
  if (total > 86400.0 * 365) return fail(ErrorKind::Argument, "duration \"" + std::string(v) + "\" is too long");
  const unsigned s = static_cast<unsigned>(total + 0.999999);
  return s == 0 ? 1u : s;
}

Status SetMysqlOption(ConnectParams& params, std::string_view name, std::string_view value) {
  if (name == "timeout") {
    auto t = parse_duration_seconds(value);
    if (!t) return fail(std::move(t.error()).Wrap("option \"timeout\""));
    params.connect_timeout = std::chrono::seconds(*t);
  }
  // Every other name: multi-statement scripts and time parsing are always on, and the
  // session is set up the same way for every connection.
  return {};
}

Result<ConnectParams> ParseMysqlDsn(std::string_view dsn) {
  ConnectParams out;
  out.driver = "mysql";
  // The database part follows the last '/', the user part ends at the last '@' before it, so
  // a password may hold '@' and '/'.
  const std::size_t q = dsn.find('?', dsn.rfind('/') == std::string_view::npos ? 0 : dsn.rfind('/'));
  const std::string_view head = dsn.substr(0, q);
  const std::size_t slash = head.rfind('/');
  if (slash == std::string_view::npos) {
    return fail(ErrorKind::Argument,
                "invalid mysql DSN \"" + MaskDsn(dsn) + "\": missing the slash before the database name");
  }
  out.database = std::string(head.substr(slash + 1));
  std::string_view left = head.substr(0, slash);
  if (const std::size_t at = left.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = left.substr(0, at);
    const std::size_t colon = cred.find(':');
    out.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
    left = left.substr(at + 1);
  }
  if (!left.empty()) {
    const std::size_t open = left.find('(');
    std::string_view addr;
    std::string_view net = left;
    if (open != std::string_view::npos) {
      if (left.back() != ')') {
        return fail(ErrorKind::Argument, "invalid mysql DSN \"" + MaskDsn(dsn) + "\": address is not closed with ')'");
      }
      net = left.substr(0, open);
      addr = left.substr(open + 1, left.size() - open - 2);
    }
    if (net == "unix") {
      out.socket = addr.empty() ? std::string("/tmp/mysql.sock") : std::string(addr);
    } else if (net == "tcp") {
      if (!addr.empty()) {
        std::string_view host = addr;
        std::string_view port;
        if (addr.front() == '[') {  // [::1]:3306
          const std::size_t close = addr.find(']');
          if (close == std::string_view::npos) {
            return fail(ErrorKind::Argument, "invalid mysql DSN \"" + MaskDsn(dsn) + "\": bad address");
          }
          host = addr.substr(1, close - 1);
          if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
        } else if (const std::size_t c = addr.rfind(':'); c != std::string_view::npos) {
          host = addr.substr(0, c);
          port = addr.substr(c + 1);
        }
        out.host = std::string(host);
        if (!port.empty()) {
          unsigned p = 0;
          auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
          if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
            return fail(ErrorKind::Argument, "invalid mysql DSN \"" + MaskDsn(dsn) + "\": bad port");
          }
          out.port = p;
        }
      }
    } else {
      return fail(ErrorKind::Argument,
                  "invalid mysql DSN \"" + MaskDsn(dsn) + "\": unknown network \"" + std::string(net) + "\"");
    }
  }
  if (q != std::string_view::npos) {
    std::string_view params = dsn.substr(q + 1);
    while (!params.empty()) {
      const std::size_t amp = params.find('&');
      const std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      if (kv.empty()) continue;
      const std::size_t eq = kv.find('=');
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
      if (auto s = SetMysqlOption(out, kv.substr(0, eq), value); !s) {
        return fail(std::move(s.error()).Wrap("invalid mysql DSN \"" + MaskDsn(dsn) + "\""));
      }
    }
  }
  return out;
}

}  // namespace

Status SetOption(ConnectParams& params, std::string_view name, std::string_view value) {
  if (params.driver == "sqlite3") return SetSqliteOption(params, name, value);
  if (params.driver == "mysql") return SetMysqlOption(params, name, value);
  return fail(detail::UnknownDriver(params.driver));
}

Result<ConnectParams> ParseDsn(std::string_view driver, std::string_view dsn) {
  if (driver == "sqlite3") return ParseSqliteDsn(dsn);
  if (driver == "mysql") return ParseMysqlDsn(dsn);
  return fail(detail::UnknownDriver(driver));
}

}  // namespace datastore
