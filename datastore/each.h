// Records handed over one at a time: a reader that calls its visitor with each record in order
// and keeps none, so that whoever writes them out (an export) holds one record, not all.
#pragma once

#include <functional>
#include <span>

#include "datastore/error.h"

namespace datastore {

// Calls the visitor with every record in order; the visitor's failure stops the reading and is
// its answer. A record handed over is valid only during its visit.
template <class X>
using Each = std::function<Status(const std::function<Status(const X&)>&)>;

// The records of a span, handed over in order.
template <class X>
Each<X> EachOfSpan(std::span<const X> records) {
  return [records](const std::function<Status(const X&)>& visit) -> Status {
    for (const X& x : records)
      if (auto s = visit(x); !s) return s;
    return {};
  };
}

}  // namespace datastore
