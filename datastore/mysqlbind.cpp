// The errors, parameters and result columns of the MariaDB connector.
#include "datastore/mysqlbind.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstring>

namespace datastore::detail {

namespace {

// Turns a MariaDB error code into the store's ErrorKind. Server codes are matched by name first; a
// code with no case there falls through to the range test for the client library's own codes, and
// one outside that range too becomes Other. A deadlock (1213) gives Busy, for example, and a
// duplicate key (1062) Unique.
ErrorKind kind_of(unsigned int code) {
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_KEY:
    case ER_DUP_UNIQUE: return ErrorKind::Unique;
    // Both directions count: a child row that names a missing parent, and a parent row that
    // children still refer to.
    case ER_NO_REFERENCED_ROW:
    case ER_NO_REFERENCED_ROW_2:
    case ER_ROW_IS_REFERENCED:
    case ER_ROW_IS_REFERENCED_2: return ErrorKind::ForeignKey;
    case ER_BAD_NULL_ERROR:
    case ER_NO_DEFAULT_FOR_FIELD:
    case ER_CONSTRAINT_FAILED:
    case ER_DATA_TOO_LONG:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: return ErrorKind::Constraint;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK: return ErrorKind::Busy;
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_BAD_DB_ERROR:
    // A server that cannot serve now: a cluster node not ready (1047) or out of its cluster's
    // primary part (1180 at commit), one shutting down, full of connections, or that killed this
    // one. Another server, or the same one later, serves.
    case ER_UNKNOWN_COM_ERROR:
    case ER_ERROR_DURING_COMMIT:
    case ER_SERVER_SHUTDOWN:
    case ER_CON_COUNT_ERROR:
    case ER_CONNECTION_KILLED: return ErrorKind::Connection;
    case ER_DISK_FULL:
    case ER_RECORD_FILE_FULL: return ErrorKind::Full;
    default: break;
  }
  // An unlisted client code counts as a Connection error, so 2013 (server lost) lands there.
  // Commands out of sync is Other here although lost() returns true for it, so the kind alone does
  // not tell whether the connection is gone.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    switch (code) {
      case CR_UNKNOWN_ERROR:
      case CR_COMMANDS_OUT_OF_SYNC:
      case CR_OUT_OF_MEMORY: return ErrorKind::Other;
      default: return ErrorKind::Connection;
    }
  }
  return ErrorKind::Other;
}

}  // namespace

// Narrower than ErrorKind::Connection: a refused login (1045) has that kind, yet returns false
// here.
bool lost(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

Error server_error(unsigned int code, const char* sqlstate, const char* message) {
  std::string text = "Error " + std::to_string(code);
  // "00000" is the SQLSTATE for success and tells nothing about a failure, so it is left out like
  // a null or empty state, giving "Error 1062: ..." without the brackets.
  if (sqlstate && *sqlstate && std::strcmp(sqlstate, "00000") != 0) {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message ? message : "";
  const ErrorKind kind = kind_of(code);
  // A table or disk full, in the words every store uses for it.
  if (kind == ErrorKind::Full) text = std::string(kFull) + " (" + text + ")";
  return MakeError(kind, std::move(text), static_cast<int>(code));
}

Error conn_error(MYSQL* m) { return server_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

Error stmt_error(MYSQL_STMT* s, MYSQL* m) {
  if (mysql_stmt_errno(s) != 0) return server_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  if (mysql_errno(m) != 0) return conn_error(m);
  return MakeError(ErrorKind::Connection, "the server ended the statement without an error code");
}

// Argument i owns slot i in each vector of `ps`. On the Argument error the binds from that slot on
// are still blank, so `ps` must not be executed.
Status fill_params(std::span<const Value> args, ParamStore& ps) {
  const std::size_t n = args.size();
  // All vectors get their full size before the loop takes addresses into them; growing one later
  // would move its elements and leave the binds dangling. Assigning also clears what an earlier
  // use of `ps` left.
  ps.binds.assign(n, MYSQL_BIND{});
  ps.ints.assign(n, 0);
  ps.doubles.assign(n, 0);
  ps.times.assign(n, MYSQL_TIME{});
  ps.lengths.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = ps.binds[i];
    switch (v.type()) {
      case Value::Type::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Value::Type::Int64:
        ps.ints[i] = v.as_int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ps.ints[i];
        break;
      case Value::Type::Uint64:
        // The signed slot carries the same 64 bits: 18446744073709551615 is stored as -1, and
        // is_unsigned makes the connector read it back as the large number.
        ps.ints[i] = static_cast<std::int64_t>(v.as_uint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ps.ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Type::Double:
        ps.doubles[i] = v.as_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &ps.doubles[i];
        break;
      case Value::Type::Text:
      case Value::Type::Blob: {
        const std::string& s = v.type() == Value::Type::Text ? v.as_text() : v.as_blob().bytes;
        b.buffer_type = v.type() == Value::Type::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        // The bytes are not copied into `ps`, which keeps only their length, so the string must
        // stay alive and unchanged until the statement has executed.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        ps.lengths[i] = s.size();
        b.length = &ps.lengths[i];
        break;
      }
      case Value::Type::DateTime: {
        using namespace std::chrono;
        const DateTime t = v.as_datetime();
        if (!DateTimeInRange(t)) {
          return fail(ErrorKind::Argument, "parameter " + std::to_string(i + 1) + ": timestamp " +
                                               std::to_string(t.time_since_epoch().count()) +
                                               " (seconds since 1970) is outside years 1 to 9999");
        }
        // Rounds down, not toward zero, so times before 1970 work: -1 second gives 1969-12-31 with
        // 86399 seconds left, 23:59:59. Truncation would give 1970-01-01 and a negative time of
        // day.
        const sys_days day = floor<days>(t);
        const year_month_day ymd{day};
        const hh_mm_ss hms{t - day};
        MYSQL_TIME& mt = ps.times[i];
        mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
        mt.month = static_cast<unsigned>(ymd.month());
        mt.day = static_cast<unsigned>(ymd.day());
        mt.hour = static_cast<unsigned>(hms.hours().count());
        mt.minute = static_cast<unsigned>(hms.minutes().count());
        mt.second = static_cast<unsigned>(hms.seconds().count());
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
        break;
      }
    }
  }
  return {};
}

// The kind chosen here decides which Column field MysqlCursor reads and the type of value it
// returns.
ColKind column_kind(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return ColKind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return ColKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return ColKind::Time;
    // TEXT and BLOB columns share these type codes, as do CHAR and BINARY, so only the character
    // set tells text from bytes.
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR: return f.charsetnr == 63 ? ColKind::Blob : ColKind::Text;  // 63: the binary character set
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return ColKind::Blob;
    // Text keeps every digit of a DECIMAL, where a double could round it.
    default: return ColKind::Text;  // DECIMAL, TIME, ENUM, SET, JSON: as their text
  }
}

}  // namespace datastore::detail
