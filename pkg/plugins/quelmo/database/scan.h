// Reading rows into the connectors' row records: the column reads and the one loop that tells a
// failed query from a row that does not fit and from rows that broke off.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/executor.h"
#include "pkg/config/logger.h"

namespace quelmo::database::scan {

using datastore::Result;
using datastore::Row;
using datastore::Status;

// The texts of one read: the query failed, a row did not fit, the rows broke off; and what names
// a row that did not fit: its table and its key columns (space-separated).
struct Texts {
  std::string_view get, scan, row;
  std::string_view table, keys;
};

// A row that did not fit, as its Error line and the job's final list give it: "cannot scan users
// row (usuario id=4 codigo_usuario=\"A4\"): NULL in column ...; skipped".
inline std::string SkippedRow(const Texts& texts, const Row& row, std::string_view cause) {
  std::string key;
  std::string_view keys = texts.keys;
  while (!keys.empty()) {
    const std::size_t space = keys.find(' ');
    const std::string_view column = keys.substr(0, space);
    keys.remove_prefix(space == std::string_view::npos ? keys.size() : space + 1);
    if (const datastore::Value* v = row.find(column)) key += " " + std::string(column) + "=" + datastore::KeyText(*v);
  }
  return std::string(texts.scan) + " (" + std::string(texts.table) + key + "): " + std::string(cause) + "; skipped";
}

// The rows a connector's reads left out, each as its line named it. While `lookup` holds, the
// reads only look up what other records name (a record naming a row left out fails on its own):
// such a row is warned and not kept.
struct Skips {
  std::vector<std::string> rows;
  bool lookup = false;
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

// Runs `sql`, scans each row into a fresh record and hands it to `use`. A row that does not fit
// is logged at Error, naming its key, added to `skipped` and left out (during a lookup: warned
// only): the rows after it are read all the same. A failure of `use` ends the read and is
// returned as it is.
template <class T>
Status EachRecord(datastore::Executor& db, Skips& skipped, std::string_view sql, std::span<const datastore::Value> args,
                  const Texts& texts, const std::function<Status(const Row&, T&)>& scan,
                  const std::function<Status(T&)>& use) {
  bool any = false, used = false;
  Status s = db.Each(sql, args, [&](Row& row) -> Status {
    any = true;
    T record{};
    if (auto ok = scan(row, record); !ok) {
      std::string line = SkippedRow(texts, row, ok.error().text);
      if (skipped.lookup) {
        config::log.Warn(line);
      } else {
        config::log.Error(line);
        skipped.rows.push_back(std::move(line));
      }
      return {};
    }
    if (auto ok = use(record); !ok) {
      used = true;
      return ok;
    }
    return {};
  });
  if (s || used) return s;
  return std::unexpected(std::move(s.error()).Wrap(any ? texts.row : texts.get));
}

// Every record of `sql` that fits; nothing read so far is kept on a failure.
template <class T>
Result<std::vector<T>> ReadAll(datastore::Executor& db, Skips& skipped, std::string_view sql,
                               std::span<const datastore::Value> args, const Texts& texts,
                               const std::function<Status(const Row&, T&)>& scan) {
  std::vector<T> out;
  auto s = EachRecord<T>(db, skipped, sql, args, texts, scan, [&](T& record) -> Status {
    out.push_back(std::move(record));
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace quelmo::database::scan
