#include "datastore/families.h"

#include <exception>
#include <string>

namespace datastore {

std::span<const RegisteredFamily> Families() {
  static constexpr auto kRows = std::apply(
      [](const auto&... f) { return std::array<RegisteredFamily, sizeof...(f)>{f.row...}; }, kRegisteredFamilies);
  return kRows;
}

Status BuildFamilies(std::span<const RegisteredFamily> families) {
  for (const RegisteredFamily& f : families) {
    for (Dialect d : {Dialect::MySQL, Dialect::SQLite}) {
      try {
        (void)f.family(d);
      } catch (const std::exception& e) {
        return fail(ErrorKind::Other, "cannot build the " + std::string(f.name) + " family: " + e.what());
      }
    }
  }
  return {};
}

}  // namespace datastore
