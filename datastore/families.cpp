/*
 * Walks the compile-time table of record families for callers that need it at run time: as a plain
 * span, as the integer bounds its columns impose, and as a check that each family builds.
 */
#include "datastore/families.h"

#include <exception>
#include <string>
#include <vector>

namespace datastore {

std::span<const RegisteredFamily> Families() {
  static constexpr auto kRows = std::apply(
      [](const auto&... f) { return std::array<RegisteredFamily, sizeof...(f)>{f.row...}; }, kRegisteredFamilies);
  // The array is static, so the span stays valid after the return.
  return kRows;
}

std::vector<FieldRange> StoredRanges() {
  std::vector<FieldRange> out;
  EachFamily([&]<class F>(const F& row) {
    // SQLite stores integers in up to 64 bits whatever width is declared, so the bounds come from
    // the MySQL family.
    const Family& family = row.row.family(Dialect::MySQL);
    for (const FieldRange& r : ColumnCheck(F::Record::descriptor(), CheckedTables(family)).Narrowed()) AddRange(out, r);
  });
  return out;
}

Status BuildFamilies(std::span<const RegisteredFamily> families) {
  for (const RegisteredFamily& f : families) {
    for (Dialect d : {Dialect::MySQL, Dialect::SQLite}) {
      try {
        (void)f.family(d);
      } catch (const std::exception& e) {
        // The exception ends here as a Status; the families after it are not tried.
        return fail(ErrorKind::Other, "cannot build the " + std::string(f.name) + " family: " + e.what());
      }
    }
  }
  return {};
}

}  // namespace datastore
