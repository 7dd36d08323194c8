// The sort and filter texts of a list request: JSON arrays of objects as the browser client
// puts them in the query string, read by hand rather than by the protobuf JSON mapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "internal/pkg/result/result.h"

namespace model {

// Reads a sort text: an array of objects with "property" and "direction". Keys are matched
// without regard to case, keys that name no field are ignored, and every value must be a JSON
// string or null. The text null (or an empty text) gives no keys; an element that is not an
// object, null included, fails the whole text.
result::Kept<std::vector<Rurove::model::Sort>, std::string> ReadSortText(std::string_view text);

// Reads a filter text the same way, with the five text fields of a filter and one more key,
// "idValue", a whole number or null. The client's pick lists send "#id#" as the value with
// the record's id in "idValue": "#id#" reads as an empty value (the filter is off), and a
// non-zero "idValue" becomes the value with operator "=" and condition "AND".
result::Kept<std::vector<Rurove::model::Filter>, std::string> ReadFilterText(std::string_view text);

}  // namespace model
