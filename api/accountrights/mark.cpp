/*
 * A mark is the SHA-256 of four parts joined by colons; a digest that fails comes back as an error
 * in place of a mark.
 */
#include "api/accountrights/mark.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "datastore/family.h"

namespace api::accountrights {

datastore::Result<std::string> NewMark() {
  static std::atomic<std::uint64_t> made{0};
  // The atomic counter keeps the text different for threads that read the same clock tick.
  return datastore::Sha256Hex(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":" +
                                  std::to_string(++made) + ":" + std::to_string(std::random_device{}()) + ":" +
                                  std::to_string(std::random_device{}()),
                              "cannot make a mark of the store");
}

}  // namespace api::accountrights
