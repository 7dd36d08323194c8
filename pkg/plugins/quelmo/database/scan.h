// Reading rows into the connectors' row records: the column reads and the one loop that tells a
// failed query from a row that does not fit and from rows that broke off.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/db.h"
#include "pkg/config/logger.h"

namespace quelmo::database::scan {

using datastore::Result;
using datastore::Row;
using datastore::Status;

// The three texts of one read: the query failed, a row did not fit, the rows broke off.
struct Texts {
  std::string_view get, scan, row;
};

// Reads a column that may not be NULL.
template <class T>
Status Need(const Row& row, std::string_view column, T& out) {
  auto v = row.template required<T>(column);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Reads a column that may be NULL.
template <class T>
Status May(const Row& row, std::string_view column, std::optional<T>& out) {
  auto v = row.template get<T>(column);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Runs `sql`, scans each row into a fresh record and hands it to `use`. A row that does not
// fit is logged (the cause alone) and ends the read; so does a failure of `use`, returned as it
// is.
template <class T>
Status EachRecord(datastore::Executor& db, std::string_view sql, std::span<const datastore::Value> args,
                  const Texts& texts, const std::function<Status(const Row&, T&)>& scan,
                  const std::function<Status(T&)>& use) {
  enum class Stop { None, Scan, Use } stop = Stop::None;
  bool any = false;
  Status s = db.Each(sql, args, [&](Row& row) -> Status {
    any = true;
    T record{};
    if (auto ok = scan(row, record); !ok) {
      stop = Stop::Scan;
      return ok;
    }
    if (auto ok = use(record); !ok) {
      stop = Stop::Use;
      return ok;
    }
    return {};
  });
  if (s || stop == Stop::Use) return s;
  if (stop == Stop::Scan) {
    config::log.Error(s.error().text);
    return std::unexpected(std::move(s.error()).Wrap(texts.scan));
  }
  return std::unexpected(std::move(s.error()).Wrap(any ? texts.row : texts.get));
}

// Every record of `sql`; nothing read so far is kept on a failure.
template <class T>
Result<std::vector<T>> ReadAll(datastore::Executor& db, std::string_view sql, std::span<const datastore::Value> args,
                               const Texts& texts, const std::function<Status(const Row&, T&)>& scan) {
  std::vector<T> out;
  auto s = EachRecord<T>(db, sql, args, texts, scan, [&](T& record) -> Status {
    out.push_back(std::move(record));
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace quelmo::database::scan
