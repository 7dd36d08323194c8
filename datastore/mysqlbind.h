// How values cross the MariaDB connector: the error of a failed call, a statement's parameters
// bound from values, and the result columns bound for a fetch and read back as values
// (MysqlCursor). Internal to the MariaDB driver (mysql.cpp).
//
// Ownership: a ParamStore and the Columns of a result hold the buffers the connector's binds point
// into, and outlive every call that uses those binds. Each is used by the thread that runs its
// statement.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datastore/error.h"
#include "datastore/row.h"
#include "datastore/value.h"

namespace datastore::detail {

// Whether the connector's code says that the connection is gone.
bool lost(unsigned int code);

// "Error 1062 (23000): Duplicate entry 'a' for key 'k'", of the kind its code says.
Error server_error(unsigned int code, const char* sqlstate, const char* message);

// The connection's last error.
Error conn_error(MYSQL* m);

// An error that arrives while rows are read (a lock wait, the server gone) may be kept on the
// connection only, the statement's own code left at 0: the first that holds one tells.
Error stmt_error(MYSQL_STMT* s, MYSQL* m);

struct ParamStore {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

// Binds `args` into `ps` for the statement's parameters; an Argument error for a time stamp the
// server cannot take.
Status fill_params(std::span<const Value> args, ParamStore& ps);

enum class ColKind { Int, Double, Time, Text, Blob };

struct Column {
  ColKind kind = ColKind::Text;
  bool is_unsigned = false;
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  // A zero date ("0000-00-00 ..."), which stands for no instant: given as its text, so that a
  // read of it as a time fails for that cell alone and the row's reader can name the row.
  std::string zero_date;
};

// How a result column is bound for its type.
ColKind column_kind(const MYSQL_FIELD& f);

// The fetched row in its bound buffers.
class MysqlCursor final : public detail::RowCursor {
 public:
  explicit MysqlCursor(const std::vector<Column>& cols) : cols_(cols) {}
  ValueRef column(std::size_t i) const override {
    const Column& c = cols_[i];
    if (c.is_null) return {};
    switch (c.kind) {
      case ColKind::Int:
        return c.is_unsigned ? ValueRef::Uint64(static_cast<std::uint64_t>(c.i)) : ValueRef::Int64(c.i);
      case ColKind::Double: return ValueRef::Double(c.d);
      case ColKind::Time: {
        if (!c.zero_date.empty()) return ValueRef::Text(c.zero_date);
        using namespace std::chrono;
        const year_month_day ymd{year{static_cast<int>(c.t.year)}, month{c.t.month}, day{c.t.day}};
        return ValueRef::Time(DateTime{sys_days{ymd}} + hours{c.t.hour} + minutes{c.t.minute} + seconds{c.t.second});
      }
      case ColKind::Text: return ValueRef::Text(std::string_view(c.buf.data(), c.length));
      case ColKind::Blob: return ValueRef::Bytes(std::string_view(c.buf.data(), c.length));
    }
    return {};
  }
  bool integer(std::size_t i, std::int64_t& out) const override {
    const Column& c = cols_[i];
    if (c.is_null || c.kind != ColKind::Int || (c.is_unsigned && c.i < 0)) return false;
    out = c.i;
    return true;
  }
  bool text(std::size_t i, std::string_view& out) const override {
    const Column& c = cols_[i];
    if (c.is_null || c.kind != ColKind::Text) return false;
    out = std::string_view(c.buf.data(), c.length);
    return true;
  }

 private:
  const std::vector<Column>& cols_;
};

}  // namespace datastore::detail
