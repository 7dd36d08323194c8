/*
 * Opens SQL Server connections through ODBC and the FreeTDS driver and runs statements on them.
 * Setup has to run first: it makes the settings file in memory and points FREETDSCONF at it. Open
 * then checks the record's fields, adds a section with host, encryption and trusted roots to that
 * file, and connects with a text that names the section. The session it returns turns "@pN"
 * markers or a procedure call into text with "?", binds the values, runs the batch and reads its
 * results under one lock. Driver failures become errors through Diagnose.
 */
#include "internal/pkg/mssql/mssql.h"

#include <arpa/inet.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/pkg/mssql/probe.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"

namespace mssql {
namespace {

using datastore::ErrorKind;
using datastore::fail;
using datastore::Result;
using datastore::Status;
using datastore::Value;

// Open writes this as DRIVER={FreeTDS}, so a driver of that name has to be registered with the
// ODBC driver manager.
constexpr char kDriver[] = "FreeTDS";
constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";

// The driver reads its settings from a file that FREETDSCONF names. That file and the trust
// files it names are memory files of this process (memfd), named to the driver by their
// /proc/self/fd paths: no other process (a `sync all` beside the server) can see, rewrite or
// remove them, and nothing is left behind when the process ends.
struct Conf {
  // Guards the other members. Open holds it from the lookup of a section until the new file is in
  // place, so two threads cannot each rebuild the file from an outdated set of sections.
  std::mutex mu;
  int fd = -1;  // the descriptor FREETDSCONF names
  // Section bodies by name. The settings file is rewritten whole from this map, so a section
  // missing here would drop out of the file when the next one is added.
  std::map<std::string, std::string> sections;
  // These descriptors stay open because the settings name them by path, and such a path works only
  // while its descriptor is open.
  std::map<std::string, int> roots;  // the trust file of each section that checks certificates
};
Conf& conf() {
  static Conf c;
  return c;
}

// Opening this path gives a new open file with its own position at 0, so a reader starts at the
// first byte although the writing descriptor stands at the end.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A new memory file holding content, readable by this user alone.
Result<int> MemoryFile(const char* name, const std::string& content) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Other, std::string("cannot make the driver's settings: ") + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped. EINTR is retried; another error or a count of 0 ends the loop as a failure.
  for (std::size_t at = 0; ok && at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  if (!ok) {
    // Saved before close, which may set errno itself.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::Other, std::string("cannot write the driver's settings: ") + std::strerror(e));
  }
  return fd;
}

// Puts content in place of the settings file at once: the descriptor FREETDSCONF names now
// opens the new file, so a connect in another thread reads either the old or the new whole.
Status ReplaceSettings(Conf& c, const std::string& content) {
  // The new file is filled completely before it replaces the old one, so a failed write leaves the
  // current settings in force. Callers hold c.mu.
  auto fd = MemoryFile("freetds.conf", content);
  if (!fd) return fail(fd.error());
  // The first call keeps the new descriptor itself. Its number is the one Setup puts into
  // FREETDSCONF, so later calls must reuse that number instead of storing another.
  if (c.fd < 0) {
    c.fd = *fd;
    return {};
  }
  // dup2 closes the old file and puts the new one under the same number in one step. The temporary
  // descriptor can then be closed, as c.fd keeps the file alive.
  const bool ok = ::dup2(*fd, c.fd) == c.fd;
  const int e = errno;
  ::close(*fd);
  if (!ok) return fail(ErrorKind::Other, std::string("cannot replace the driver's settings: ") + std::strerror(e));
  return {};
}

// Accepts 1 to 128 letters, digits and underscores, not starting with a digit. CallText pastes
// such names straight into SQL, where they cannot be bound as parameters, so quotes, blanks and
// semicolons must be refused here.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128 || std::isdigit(static_cast<unsigned char>(s[0])) != 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

// Accepts an IPv4 or IPv6 address or a DNS-style name of at most 253 characters. The address test
// comes first because the name rules below would refuse the colons of an IPv6 address.
bool IsHost(std::string_view host) {
  const std::string h(host);
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
  if (h.empty() || h.size() > 253) return false;
  // Counts the characters of the current label, which must number 1 to 63 and neither begin nor
  // end with "-". So "a..b" and "a-.b" fail at a dot, and "db." fails at the end because its last
  // label is empty.
  std::size_t label = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (c == '.') {
      if (label == 0 || h[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  return label > 0 && h.back() != '-';
}

// Open writes the instance unquoted into a line of the settings file, so blanks, line breaks and
// "=" must not pass. An empty name is refused too; Open asks only when there is one.
bool IsInstance(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '$' && c != '#' && c != '-') return false;
  }
  return true;
}

std::u16string Wide(std::string_view s) { return text::Utf8ToUtf16(s); }
// Points into the string's own storage, so the string must outlive the driver's use of the pointer
// and must not grow meanwhile. The cast relies on SQLWCHAR being two bytes wide, like char16_t.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
// The length n counts UTF-16 units, not bytes.
std::string Narrow(const SQLWCHAR* s, std::size_t n) {
  return text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// The driver's diagnostics of a handle, every record, as one text. The login's password,
// should the driver ever echo it, is masked.
datastore::Error Diagnose(SQLSMALLINT type, SQLHANDLE h, std::string_view context, const dsn::Fields* login = nullptr,
                          std::string* first_state = nullptr) {
  std::string all;
  int native_first = 0;
  ErrorKind kind = ErrorKind::Other;
  // Diagnostic records are numbered from 1, and the loop ends at the first number for which there
  // is none. The handle must not be freed before this has run, as the records belong to it.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLWCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    const std::string st = Narrow(state, 5);
    // The first record alone decides the error's kind, its native number and the state handed
    // back; later ones add only text. Class 08 covers connection faults and HYT01 is the
    // connection timeout, while a statement timeout, HYT00, stays Other.
    if (i == 1) {
      native_first = static_cast<int>(native);
      if (first_state != nullptr) *first_state = st;
      if (st.starts_with("08") || st == "HYT01") kind = ErrorKind::Connection;
    }
    if (!all.empty()) all += "; ";
    // For a message cut to fit the buffer the driver reports the full length, so the length is
    // capped at the 1023 units that stand before the terminator.
    all += Narrow(msg, static_cast<std::size_t>(std::min<SQLSMALLINT>(len, 1023))) + " (" + st + ")";
  }
  if (all.empty()) all = "no diagnostics";
  // Masking works on the joined text, after all records are in. Open passes the login; the
  // statement paths pass none.
  if (login != nullptr) all = dsn::MaskPassword(std::move(all), login->username, login->password);
  std::string t(context);
  t += ": ";
  t += all;
  return datastore::MakeError(kind, std::move(t), native_first);
}

// Parameter buffers stay where they are until the statement has run.
struct Bound {
  // Bind fills the member that fits the parameter's type, and the driver keeps its address until
  // execution.
  SQLBIGINT i = 0;
  double d = 0;
  unsigned char bit = 0;
  std::u16string wide;
  std::string bytes;
  SQL_TIMESTAMP_STRUCT ts{};
  // Length in bytes or SQL_NULL_DATA. The driver reads it by address at execution, so it has to
  // live as long as the data.
  SQLLEN ind = 0;
};

// An explicit type wins; otherwise the value's own type decides. A NULL without an explicit type
// falls to the default and is sent as nvarchar.
Type Resolve(const Arg& a) {
  if (a.type != Type::kAuto) return a.type;
  switch (a.value.type()) {
    case Value::Type::Int64:
    case Value::Type::Uint64: return Type::kBigInt;
    case Value::Type::Double: return Type::kFloat;
    case Value::Type::Blob: return Type::kVarBinary;
    case Value::Type::DateTime: return Type::kDateTime2;
    default: return Type::kNVarChar;
  }
}

// Binds parameter n, counted from 1, to the storage in b, which must stay in place until the
// statement has run. A value of the wrong type is an Argument error rather than being converted; a
// NULL fits each of the types.
Status Bind(SQLHSTMT st, SQLUSMALLINT n, const Arg& a, Bound& b) {
  const Type t = Resolve(a);
  const Value& v = a.value;
  const bool null = v.is_null();
  b.ind = null ? SQL_NULL_DATA : 0;
  auto wrong = [&](std::string_view want) {
    return fail(ErrorKind::Argument, "parameter " + std::to_string(n) + ": a " +
                                         std::string(datastore::TypeName(v.type())) + " value cannot be bound as " +
                                         std::string(want));
  };
  SQLRETURN rc = SQL_ERROR;
  switch (t) {
    case Type::kBigInt:
    case Type::kBit: {
      if (!null) {
        if (v.type() == Value::Type::Int64) {
          // Bit and bigint share this reading of the value. An unsigned value passes up to
          // 9223372036854775807; the next higher one is refused, since the cast would make it
          // negative.
          b.i = v.as_int64();
        } else if (v.type() == Value::Type::Uint64 && v.as_uint64() <= static_cast<std::uint64_t>(LLONG_MAX)) {
          b.i = static_cast<SQLBIGINT>(v.as_uint64());
        } else if (v.type() == Value::Type::Uint64) {
          return fail(ErrorKind::Argument, "parameter " + std::to_string(n) + ": " + std::to_string(v.as_uint64()) +
                                               " does not fit a bigint");
        } else {
          return wrong(t == Type::kBit ? "bit" : "bigint");
        }
      }
      if (t == Type::kBit) {
        // Any number other than 0 counts as true, so 5 and -1 are both sent as 1.
        b.bit = b.i != 0 ? 1 : 0;
        rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bit, 0, &b.ind);
      } else {
        rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.i, 0, &b.ind);
      }
      break;
    }
    case Type::kFloat:
      if (!null) {
        if (v.type() != Value::Type::Double) return wrong("float");
        b.d = v.as_double();
      }
      rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.d, 0, &b.ind);
      break;
    case Type::kNVarChar: {
      if (!null) {
        if (v.type() != Value::Type::Text) return wrong("nvarchar");
        b.wide = Wide(v.as_text());
        // Taken before the terminator is added, so the terminator is not sent as data. For "ab"
        // the indicator is 4 bytes, the column size 2 characters and the buffer afterwards 6
        // bytes.
        b.ind = static_cast<SQLLEN>(b.wide.size() * sizeof(SQLWCHAR));
      }
      // Empty text and NULL still declare a size of 1, as 0 is no valid length for nvarchar.
      const SQLULEN chars = std::max<SQLULEN>(1, b.wide.size());
      // Must come before W(b.wide), because growing the string can move its storage.
      b.wide.push_back(u'\0');
      // nvarchar(n) ends at 4000 characters, so text of 4001 units or more is declared as the long
      // type.
      rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars,
                            0, W(b.wide), static_cast<SQLLEN>(b.wide.size() * sizeof(SQLWCHAR)), &b.ind);
      break;
    }
    case Type::kVarBinary: {
      if (!null) {
        if (v.type() != Value::Type::Blob) return wrong("varbinary");
        b.bytes = v.as_blob().bytes;
        b.ind = static_cast<SQLLEN>(b.bytes.size());
      }
      // As with text, the declared size is at least 1. Up to 8000 bytes go as varbinary and 8001
      // or more as the long type.
      const SQLULEN size = std::max<SQLULEN>(1, b.bytes.size());
      if (b.bytes.empty()) b.bytes.push_back('\0');  // a buffer to point at; the length says 0
      rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_BINARY, size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, size,
                            0, b.bytes.data(), static_cast<SQLLEN>(b.bytes.size()), &b.ind);
      break;
    }
    case Type::kDateTime2: {
      if (!null) {
        if (v.type() != Value::Type::DateTime) return wrong("datetime2");
        if (!datastore::DateTimeInRange(v.as_datetime())) {
          return fail(ErrorKind::Argument, "parameter " + std::to_string(n) + ": time outside years 1 to 9999");
        }
        // floor rounds towards the past, so times before 1970 keep a non-negative time of day: one
        // second before the epoch gives 1969-12-31 and 23:59:59.
        const auto day = std::chrono::floor<std::chrono::days>(v.as_datetime());
        const std::chrono::year_month_day ymd(day);
        const std::chrono::hh_mm_ss hms(v.as_datetime() - day);
        b.ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
        b.ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
        b.ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
        b.ts.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
        b.ts.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
        b.ts.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
      }
      // Size 19 with 0 decimals is "yyyy-mm-dd hh:mm:ss"; the fraction in b.ts stays 0 to match.
      rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0, &b.ts, 0, &b.ind);
      break;
    }
    // Resolve does not return kAuto; the case is there to complete the switch, and rc would still
    // be SQL_ERROR.
    case Type::kAuto: break;
  }
  if (!SQL_SUCCEEDED(rc)) return fail(Diagnose(SQL_HANDLE_STMT, st, "cannot bind parameter " + std::to_string(n)));
  return {};
}

// A value read in pieces: its bytes (UTF-16 code units for SQL_C_WCHAR, without the
// terminator the driver adds to each piece); nullopt for NULL.
Result<std::optional<std::string>> Pieces(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type) {
  const std::size_t terminator = c_type == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 0;
  std::string out;
  alignas(SQLWCHAR) char buf[8192];
  // Each SQLGetData call continues where the last one stopped, and ind tells how many bytes were
  // left before that call. With 10000 bytes of text the first call reports 10000 and yields 8190,
  // the second reports 1810 and ends the loop.
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(st, col, c_type, buf, sizeof buf, &ind);
    // Reached when an earlier piece filled the buffer with its total unknown and nothing was left
    // after it.
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return fail(Diagnose(SQL_HANDLE_STMT, st, "cannot read column " + std::to_string(col)));
    if (ind == SQL_NULL_DATA) return std::nullopt;
    const std::size_t room = sizeof buf - terminator;
    // When ind equals room exactly, the value has fitted whole and no further call is made.
    const bool more = ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(room);
    out.append(buf, more ? room : static_cast<std::size_t>(ind));
    if (!more) break;
  }
  return out;
}

// One column of the current row as a store value.
Result<Value> Column(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT type) {
  SQLLEN ind = 0;
  auto diag = [&] { return fail(Diagnose(SQL_HANDLE_STMT, st, "cannot read column " + std::to_string(col))); };
  switch (type) {
    case SQL_BIGINT:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT: {
      // All integer widths and bit are fetched as 64 bits, so callers meet a single integer type.
      SQLBIGINT i = 0;
      if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_SBIGINT, &i, 0, &ind))) return diag();
      return ind == SQL_NULL_DATA ? Value() : Value(static_cast<std::int64_t>(i));
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double d = 0;
      if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_DOUBLE, &d, 0, &ind))) return diag();
      return ind == SQL_NULL_DATA ? Value() : Value(d);
    }
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME: {
      // A date column is fetched as a timestamp as well, with its time of day at 0. Fractions of a
      // second are not carried into the result.
      SQL_TIMESTAMP_STRUCT ts{};
      if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind))) return diag();
      if (ind == SQL_NULL_DATA) return Value();
      const auto day = std::chrono::sys_days(std::chrono::year(ts.year) / ts.month / ts.day);
      return Value(datastore::DateTime(day + std::chrono::hours(ts.hour) + std::chrono::minutes(ts.minute) +
                                       std::chrono::seconds(ts.second)));
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      auto bytes = Pieces(st, col, SQL_C_BINARY);
      if (!bytes) return fail(bytes.error());
      return *bytes ? Value(datastore::Blob{std::move(**bytes)}) : Value();
    }
    default: {  // text, and anything else in its text form
      auto bytes = Pieces(st, col, SQL_C_WCHAR);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) return Value();
      // The pieces come back as bytes, which need not be aligned for char16_t, so they are copied
      // instead of being read through a cast pointer.
      std::u16string wide((*bytes)->size() / sizeof(char16_t), u'\0');
      std::memcpy(wide.data(), (*bytes)->data(), wide.size() * sizeof(char16_t));
      return Value(text::Utf16ToUtf8(wide));
    }
  }
}

// Owns the environment and connection handles from construction on. Both the public calls that
// reach the driver and Close take mu_, so one statement at a time runs on the connection and Close
// waits for a running one.
class OdbcSession final : public Session {
 public:
  OdbcSession(SQLHENV env, SQLHDBC dbc, Options options) : env_(env), dbc_(dbc), options_(std::move(options)) {}
  ~OdbcSession() override { Close(); }

  Result<datastore::Rows> Query(std::string_view sql, std::span<const Arg> args) override {
    datastore::Rows rows;
    std::uint64_t affected = 0;
    if (auto ok = RunMarked(sql, args, &rows, &affected); !ok) return fail(ok.error());
    return rows;
  }

  Result<datastore::ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override {
    datastore::ExecResult r;
    // No row storage is passed, so Run skips result sets and only adds up the counts.
    if (auto ok = RunMarked(sql, args, nullptr, &r.affected_rows); !ok) return fail(ok.error());
    return r;
  }

  Result<std::int64_t> Call(std::string_view procedure, std::span<const NamedArg> args,
                            std::string_view output) override {
    // The text from CallText already has "?" in argument order, so this goes to Run directly and
    // not through RunMarked.
    auto sql = CallText(procedure, args, output);
    if (!sql) return fail(sql.error());
    std::vector<Arg> values;
    for (const NamedArg& a : args) values.push_back(a.arg);
    datastore::Rows rows;
    std::uint64_t affected = 0;
    if (auto ok = Run(*sql, values, &rows, &affected); !ok) return fail(ok.error());
    // The value comes from the closing SELECT of the call text, as the first column of the first
    // row.
    if (rows.empty() || rows[0].size() == 0) {
      return fail(ErrorKind::Other, "procedure " + std::string(procedure) + " gave no output");
    }
    auto v = datastore::ConvertValue<std::int64_t>(rows[0].at(0), output);
    if (!v) return fail(v.error());
    // An output that the procedure set to NULL is returned as 0.
    return v->value_or(0);
  }

  Status Ping() override {
    datastore::Rows rows;
    std::uint64_t affected = 0;
    return Run("SELECT 1", {}, &rows, &affected);
  }

  void Close() override {
    // Each handle is nulled once freed, so a second call, such as the destructor's after an
    // explicit Close, does nothing. The order is fixed by ODBC: disconnect, free the connection,
    // then free its environment.
    std::lock_guard lock(mu_);
    if (dbc_ != SQL_NULL_HDBC) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
    }
    if (env_ != SQL_NULL_HENV) {
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      env_ = SQL_NULL_HENV;
    }
  }

 private:
  // Runs sql with "@pN" markers, each bound to args[N - 1].
  Status RunMarked(std::string_view sql, std::span<const Arg> args, datastore::Rows* rows, std::uint64_t* affected) {
    auto p = RewriteMarkers(sql, args.size());
    if (!p) return fail(p.error());
    // One copy per marker, not per argument: "@p2, @p1, @p2" has the order 1, 0, 1 and so binds
    // three values from two arguments.
    std::vector<Arg> ordered;
    for (std::size_t i : p->order) ordered.push_back(args[i]);
    return Run(p->sql, ordered, rows, affected);
  }

  // Runs sql with "?" parameters; the first result set goes to *rows (when asked for), and the
  // counts of changed rows add up in *affected.
  Status Run(const std::string& sql, std::span<const Arg> args, datastore::Rows* rows, std::uint64_t* affected) {
    std::lock_guard lock(mu_);
    // Checked under the lock, so a Close in another thread either comes first and is seen here or
    // waits until the statement is done.
    if (dbc_ == SQL_NULL_HDBC) return fail(ErrorKind::Closed, "the session is closed");
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return fail(Diagnose(SQL_HANDLE_DBC, dbc_, "cannot make a statement"));
    }
    // Frees the statement on every way out. Diagnose in a return expression still runs before it
    // and finds the records in place.
    struct Free {
      SQLHSTMT st;
      ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, st); }
    } free_st{st};
    // ODBC takes the number itself in the pointer argument and reads it as seconds, with 0 meaning
    // no limit.
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(options_.statement_timeout.count())), 0);
    // Sized once and not grown afterwards, because the driver holds addresses into its elements
    // until execution.
    std::vector<Bound> bound(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto ok = Bind(st, static_cast<SQLUSMALLINT>(i + 1), args[i], bound[i]); !ok) return ok;
    }
    std::u16string w = Wide(sql);
    SQLRETURN rc = SQLExecDirectW(st, W(w), static_cast<SQLINTEGER>(w.size()));
    bool first_set = true;
    // All results are walked to the end, since an error in a later statement of the batch shows up
    // only when SQLMoreResults reaches it. An UPDATE that changes no row can return SQL_NO_DATA at
    // once, which is success with nothing added.
    while (rc != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(rc)) return fail(Diagnose(SQL_HANDLE_STMT, st, "statement failed"));
      SQLSMALLINT columns = 0;
      SQLNumResultCols(st, &columns);
      // Only the first result set is read. Later ones, and all of them when rows is null, are
      // passed over by SQLMoreResults.
      if (columns > 0 && rows != nullptr && first_set) {
        first_set = false;
        if (auto ok = Read(st, columns, rows); !ok) return ok;
      } else if (columns == 0) {
        SQLLEN count = 0;
        // The driver gives -1 when it has no count, so only positive numbers are added.
        if (SQL_SUCCEEDED(SQLRowCount(st, &count)) && count > 0) *affected += static_cast<std::uint64_t>(count);
      }
      rc = SQLMoreResults(st);
    }
    return {};
  }

  // Describes the columns once, then appends one row per fetch; an empty set leaves *rows as it
  // was. Run calls this with mu_ held.
  Status Read(SQLHSTMT st, SQLSMALLINT columns, datastore::Rows* rows) {
    // One list of names, shared by all rows of the set rather than copied into each.
    auto labels = std::make_shared<std::vector<std::string>>();
    std::vector<SQLSMALLINT> types;
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeColW(st, c, name, 256, &len, &type, &size, &digits, &nullable))) {
        return fail(Diagnose(SQL_HANDLE_STMT, st, "cannot describe column " + std::to_string(c)));
      }
      labels->push_back(Narrow(name, static_cast<std::size_t>(std::min<SQLSMALLINT>(len, 255))));
      types.push_back(type);
    }
    for (;;) {
      const SQLRETURN rc = SQLFetch(st);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return fail(Diagnose(SQL_HANDLE_STMT, st, "cannot read a row"));
      std::vector<Value> values;
      // Columns are read from left to right, as ODBC drivers may refuse SQLGetData for an earlier
      // column.
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        auto v = Column(st, c, types[c - 1]);
        if (!v) return fail(v.error());
        values.push_back(std::move(*v));
      }
      rows->emplace_back(labels, std::move(values));
    }
    return {};
  }

  std::mutex mu_;
  SQLHENV env_;
  SQLHDBC dbc_;
  Options options_;
};

}  // namespace

// Copies the statement and turns each "@pN" outside quotes and comments into "?", noting N - 1 in
// p.order. "a = @p2 AND b = @p1" becomes "a = ? AND b = ?" with the order 1, 0. Arguments that no
// marker names are simply not bound.
Result<Positional> RewriteMarkers(std::string_view sql, std::size_t args) {
  Positional p;
  // Characters that can belong to a name. A marker next to one of them is part of a longer name,
  // which is why "x@p1" and "@@p1" are left as they are.
  auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@' || c == '#' || c == '$';
  };
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end, std::string_view what) -> Status {
    const std::size_t at = sql.find(end, i);
    if (at == std::string_view::npos) return fail(ErrorKind::Argument, "unterminated " + std::string(what));
    p.sql.append(sql.substr(i, at + end.size() - i));
    i = at + end.size();
    return {};
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '[') {
      // Quoted text is copied unread, so the "@p1" in 'it''s @p1' stays. A doubled closing sign
      // does not end the text, and the same holds for "]]" inside brackets.
      const char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= sql.size()) return fail(ErrorKind::Argument, "unterminated quoted text in statement");
        if (sql[j] == close) {
          if (j + 1 < sql.size() && sql[j + 1] == close) {  // doubled: part of the text
            ++j;
            continue;
          }
          break;
        }
      }
      p.sql.append(sql.substr(i, j + 1 - i));
      i = j + 1;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t at = sql.find('\n', i);
      // The line break is left for the next round, and a comment on the last line runs to the end
      // of the statement.
      const std::size_t end = at == std::string_view::npos ? sql.size() : at;
      p.sql.append(sql.substr(i, end - i));
      i = end;
    } else if (sql.substr(i, 2) == "/*") {
      if (auto ok = copy_until("*/", "comment in statement"); !ok) return fail(ok.error());
    } else if (c == '@' && (i == 0 || !ident(sql[i - 1])) && i + 2 < sql.size() &&
               (sql[i + 1] == 'p' || sql[i + 1] == 'P') && std::isdigit(static_cast<unsigned char>(sql[i + 2])) != 0) {
      std::size_t j = i + 2;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])) != 0) ++j;
      if (j < sql.size() && ident(sql[j])) {  // a longer name, as @p1x
        p.sql.append(sql.substr(i, j - i));
        i = j;
        continue;
      }
      const std::string digits(sql.substr(i + 2, j - i - 2));
      // More than six digits count as 0 and are refused below, which also keeps std::stoul from
      // throwing on a huge number. "@p0" is refused the same way, as markers start at 1.
      const std::size_t n = digits.size() > 6 ? 0 : std::stoul(digits);
      if (n == 0 || n > args) {
        return fail(ErrorKind::Argument, "no value for @p" + digits + " (" + std::to_string(args) + " given)");
      }
      p.sql += '?';
      p.order.push_back(n - 1);
      i = j;
    } else {
      p.sql += c;
      ++i;
    }
  }
  return p;
}

// Builds the batch for one procedure call. For "dbo.p" with argument a and output id it gives: SET
// NOCOUNT ON; DECLARE @id BIGINT = 0; EXEC dbo.p @a = ?, @id = @id OUTPUT; SELECT @id;
Result<std::string> CallText(std::string_view procedure, std::span<const NamedArg> args, std::string_view output) {
  const std::size_t dot = procedure.find('.');
  // One dot, for a schema, is allowed. In "a.b.c" the part after the first dot is "b.c", which is
  // no identifier, so the name is refused.
  const bool named = dot == std::string_view::npos
                         ? IsIdentifier(procedure)
                         : IsIdentifier(procedure.substr(0, dot)) && IsIdentifier(procedure.substr(dot + 1));
  if (!named) return fail(ErrorKind::Argument, "not a procedure name: " + text::Quote(procedure));
  if (!IsIdentifier(output)) return fail(ErrorKind::Argument, "not a parameter name: " + text::Quote(output));
  std::string sql = "SET NOCOUNT ON; DECLARE @" + std::string(output) + " BIGINT = 0; EXEC " + std::string(procedure);
  for (const NamedArg& a : args) {
    // An argument with the output's name would be given twice in EXEC. The comparison ignores
    // case, so "ID" clashes with "id".
    if (!IsIdentifier(a.name) || text::EqualFold(a.name, output)) {
      return fail(ErrorKind::Argument, "not a parameter name: " + text::Quote(a.name));
    }
    // The comma can follow every argument because the output parameter always comes last.
    sql += " @" + a.name + " = ?,";
  }
  sql += " @" + std::string(output) + " = @" + std::string(output) + " OUTPUT; SELECT @" + std::string(output) + ";";
  return sql;
}

// Writes one "name=value;" item. A plain value stands bare, while one with ";", a brace or blanks
// at its ends is put in braces: "a;b" as PWD gives "PWD={a;b};". "};" is refused because it would
// end the braced value early.
Result<std::string> ConnectionValue(std::string_view name, std::string_view value) {
  if (value.find("};") != std::string_view::npos) {
    return fail(ErrorKind::Argument, "the " + std::string(name) + " holds \"};\", which the driver cannot take");
  }
  const bool bare =
      value.find_first_of(";{}") == std::string_view::npos &&
      (value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' && value.back() != '\t'));
  std::string out(name);
  out += '=';
  if (bare) {
    out += value;
  } else {
    out += '{';
    out += value;
    out += '}';
  }
  out += ';';
  return out;
}

// Reads encryption and certificate checking from the record's own parameters; names that have no
// effect here are collected in *ignored if the caller wants them.
Protection ProtectionOf(const dsn::Fields& f, std::vector<std::string>* ignored) {
  Protection p;
  // The record's own parameters follow the two the builder puts first ("database", "encrypt");
  // the fixed "encrypt=disable" is not applied.
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    const auto& [name, value] = f.params[i];
    // The test needs both position and name: a record's own "encrypt=disable" stands at index 2 or
    // later and does take effect.
    if (i < 2 && (name == "database" || name == "encrypt")) continue;
    if (text::EqualFold(name, "encrypt") && text::EqualFold(value, "disable")) {
      p.encrypt = false;
    } else if (text::EqualFold(name, "trustservercertificate") && text::EqualFold(value, "true")) {
      p.verify = false;
    } else if (ignored != nullptr) {
      ignored->push_back(name);
    }
  }
  // Without encryption there is no certificate to check.
  if (!p.encrypt) p.verify = false;
  return p;
}

// Must succeed before the first Open. Later calls find the descriptor and return at once, so
// FREETDSCONF is set a single time; that matters because setenv is not meant to run beside threads
// reading the environment.
Status Setup() {
  Conf& c = conf();
  std::lock_guard lock(c.mu);
  if (c.fd >= 0) return {};
  if (auto ok = ReplaceSettings(c, "[global]\n"); !ok) return ok;
  ::setenv("FREETDSCONF", FdPath(c.fd).c_str(), 1);
  return {};
}

// Refuses bad fields before anything is built, then prepares the connection text, the trusted
// roots and the settings section, and connects last. On success the session owns both ODBC
// handles; on failure they are freed here.
Result<std::unique_ptr<Session>> Open(const dsn::Fields& f, const Options& options) {
  if (f.driver != "sqlserver")
    return fail(ErrorKind::Argument, "not an SQL Server connection: " + text::Quote(f.driver));
  if (!IsHost(f.host)) return fail(ErrorKind::Argument, "not a host name or IP address: " + text::Quote(f.host));
  if (!f.instance.empty() && !IsInstance(f.instance)) {
    return fail(ErrorKind::Argument, "not an instance name: " + text::Quote(f.instance));
  }
  std::vector<std::string> ignored;
  const Protection protection = ProtectionOf(f, &ignored);
  for (const std::string& name : ignored) {
    config::log.Warn("mssql: ", f.host, ": connection parameter ", text::Quote(name), " is ignored");
  }
  if (!protection.encrypt) {
    config::log.Warn("mssql: ", f.host,
                     ": encryption is disabled by the connection's parameters; the login travels in clear");
  } else if (!protection.verify) {
    config::log.Warn("mssql: ", f.host, ": the server's certificate is not checked (trustservercertificate)");
  }

  std::string text = "DRIVER={" + std::string(kDriver) + "};";
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"DATABASE", f.database},
                                    {"UID", f.username},
                                    {"PWD", f.password}}) {
    // Without this item the server picks the login's default database. UID and PWD are written
    // even when empty.
    if (value.empty() && name == "DATABASE") continue;
    auto v = ConnectionValue(name, value);
    if (!v) return fail(v.error());
    text += *v;
  }

  // Stays empty when certificates are not checked; otherwise the system bundle, the listed files
  // and the PEM text given in the options, in that order.
  std::string roots;
  if (protection.verify) {
    std::ostringstream pem;
    if (std::ifstream in(kSystemRoots); in) pem << in.rdbuf() << "\n";
    for (const auto& file : options.ca_files) {
      std::ifstream in(file);
      if (!in) return fail(ErrorKind::Argument, "cannot read the certificate file " + file.string());
      pem << in.rdbuf() << "\n";
    }
    pem << options.ca_pem;
    roots = pem.str();
  }
  {
    Conf& c = conf();
    // Held only inside this block, so a slow connect does not keep other threads from adding their
    // sections.
    std::lock_guard lock(c.mu);
    if (c.fd < 0) return fail(ErrorKind::Other, "mssql: Setup has not run");
    std::ostringstream s;
    // With an instance the record's port is not written, because the instance name stands for it.
    // Otherwise port 0 means 1433, the usual SQL Server port.
    if (f.instance.empty()) {
      s << "\thost = " << f.host << "\n\tport = " << (f.port == 0 ? 1433 : f.port) << "\n";
    } else {
      s << "\thost = " << f.host << "\n\tinstance = " << f.instance << "\n";
    }
    s << "\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = " << (protection.encrypt ? "require" : "off")
      << "\n";
    std::ostringstream hex;
    // The name is derived from the section's content and the roots, so connections with equal
    // settings share one section and changed certificates get a new one. It is computed before the
    // "ca file" line is added, as that line holds a descriptor number that differs from file to
    // file.
    hex << std::hex << std::hash<std::string>{}(s.str() + roots);
    const std::string name = "rurove-" + hex.str();
    if (!c.sections.contains(name)) {
      if (!roots.empty()) {
        // A roots file left from an attempt whose settings could not be replaced is used again.
        if (!c.roots.contains(name)) {
          auto ca = MemoryFile("roots.pem", roots);
          if (!ca) return fail(ca.error());
          c.roots[name] = *ca;
        }
        s << "\tca file = " << FdPath(c.roots[name]) << "\n\tcheck certificate hostname = yes\n";
      }
      std::string all = "[global]\n";
      for (const auto& [n, body] : c.sections) all += "\n[" + n + "]\n" + body;
      all += "\n[" + name + "]\n" + s.str();
      if (auto ok = ReplaceSettings(c, all); !ok) return fail(ok.error());
      // Recorded only after the file has been replaced, so a failed attempt is repeated by the
      // next Open instead of being taken for done.
      c.sections[name] = s.str();
    }
    // Points the driver to the section, which is where it finds host, port and encryption.
    text += "SERVERNAME=" + name + ";";
  }

  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    return fail(ErrorKind::Connection, "cannot connect: no ODBC environment");
  }
  // Has to be set before a connection handle is allocated, or ODBC refuses the allocation.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return fail(ErrorKind::Connection, "cannot connect: no ODBC connection handle");
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(options.login_timeout.count())), 0);
  std::u16string w = Wide(text);
  const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(w), static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT);
  // Both strings hold the password and are overwritten as soon as the driver has had them, whether
  // or not the connect succeeded.
  std::fill(w.begin(), w.end(), u'\0');
  std::fill(text.begin(), text.end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    std::string state;
    // Runs before the handles are freed, since the diagnostics go with them. The login is passed
    // so that an echoed password is masked.
    auto e = Diagnose(SQL_HANDLE_DBC, dbc, "cannot connect to " + f.host, &f, &state);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    // The driver does not say why it could not connect; a refused certificate is found out here.
    if (state == "08001" && protection.verify && f.instance.empty()) {
      const std::string fault = CertificateFault(f.host, f.port == 0 ? 1433 : f.port, roots, options.login_timeout);
      if (!fault.empty()) e.text += "; the server's certificate is refused: " + fault;
    }
    // Diagnose marks only some states as connection faults. Here each failure is one, a refused
    // login included.
    if (e.kind == ErrorKind::Other) e.kind = ErrorKind::Connection;
    return fail(std::move(e));
  }
  return std::unique_ptr<Session>(std::make_unique<OdbcSession>(env, dbc, options));
}

}  // namespace mssql
