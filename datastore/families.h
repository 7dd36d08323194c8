// Every record family of the store, in one table: the store builds each of them when it opens, so
// that a family that cannot be built (a field without its column in a dialect's steps, say) stops
// the start rather than a later call; and what must hold for every family is tested by walking it.
#pragma once

#include <span>
#include <string_view>

#include "datastore/db.h"
#include "datastore/error.h"
#include "datastore/family.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace datastore {

struct RegisteredFamily {
  std::string_view name;                          // "workcode"
  const google::protobuf::Descriptor* (*type)();  // its record's message type
  const Family& (*family)(Dialect dialect);       // the family as that dialect's store reads it
};

std::span<const RegisteredFamily> Families();

// Builds every family of `families` for both dialects; the first that fails to build is the error,
// its reason inside the text.
[[nodiscard]] Status BuildFamilies(std::span<const RegisteredFamily> families = Families());

}  // namespace datastore
