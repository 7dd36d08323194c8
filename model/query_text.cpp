/*
 * Turns the JSON text of a query's sort or filter parameter into a list of Sort or Filter
 * messages. ReadSortText and ReadFilterText share one path: empty text gives an empty list,
 * Elements parses the rest and checks its shape, and each object's members are matched by name in
 * any letter case and stored through Text. Unknown keys are skipped, and the first bad value ends
 * the call with an error that names the element, so no partial list is returned.
 */
#include "model/query_text.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/pkg/text/text.h"
#include "model/json_text.h"

namespace model {

namespace {

// Document order matters: where a key comes twice (in any letter case) the last one wins.
using J = nlohmann::ordered_json;

// The results carry their article because they are set straight into sentences such as "expected
// an array of sort objects, got a number".
const char* Kind(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "a boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "a number";
    case J::value_t::string: return "a string";
    case J::value_t::array: return "an array";
    case J::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Parses the text and checks that it is an array (or null) of objects.
std::expected<J, std::string> Elements(std::string_view text, const char* what) {
  J j;
  try {
    j = J::parse(text.begin(), text.end());
  } catch (const J::exception& e) {
    return std::unexpected("invalid JSON: " + json_text::CleanError(e.what()));
  }
  // A null document counts as an empty list, so the callers loop zero times and need no case for
  // it.
  if (j.is_null()) return J::array();
  if (!j.is_array()) return std::unexpected(std::string("expected an array of ") + what + " objects, got " + Kind(j));
  // All elements are checked before any is read, which lets the callers walk members without
  // testing types. Indexes start at zero: [{}, 5] gives "element 1 is a number, not a sort
  // object".
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_object()) {
      return std::unexpected("element " + std::to_string(i) + " is " + Kind(j[i]) + ", not a " + what + " object");
    }
  }
  return j;
}

// A text field: a JSON string, or null, which leaves the field as it is.
std::expected<void, std::string> Text(const J& v, size_t index, const std::string& key, std::string* field) {
  // A null after a text does not erase it: {"value":"a","Value":null} keeps "a".
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return std::unexpected("element " + std::to_string(index) + ": \"" + key + "\" must be a string or null, not " +
                           Kind(v));
  }
  *field = v.get<std::string>();
  return {};
}

}  // namespace

result::Kept<std::vector<Rurove::model::Sort>, std::string> ReadSortText(std::string_view text) {
  std::vector<Rurove::model::Sort> out;
  // Empty text is not valid JSON and would fail in the parser, so it is handled first.
  if (text.empty()) return out;
  auto elements = Elements(text, "sort");
  if (!elements) return std::unexpected(std::move(elements.error()));
  out.reserve(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    Rurove::model::Sort s;
    for (auto it = (*elements)[i].begin(); it != (*elements)[i].end(); ++it) {
      const std::string& key = it.key();
      std::string* field = text::EqualFold(key, "property")    ? s.mutable_property()
                           : text::EqualFold(key, "direction") ? s.mutable_direction()
                                                               : nullptr;
      // The value of an unknown key isn't looked at, so it may be of any type.
      if (field == nullptr) continue;
      if (auto r = Text(it.value(), i, key, field); !r) return std::unexpected(std::move(r.error()));
    }
    // An object without known keys still yields an entry with empty fields, so the result has as
    // many entries as the array.
    out.push_back(std::move(s));
  }
  return out;
}

result::Kept<std::vector<Rurove::model::Filter>, std::string> ReadFilterText(std::string_view text) {
  std::vector<Rurove::model::Filter> out;
  if (text.empty()) return out;
  auto elements = Elements(text, "filter");
  if (!elements) return std::unexpected(std::move(elements.error()));
  out.reserve(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    Rurove::model::Filter f;
    // Zero stands for "no id", so an explicit 0 has the same effect as leaving the key out.
    int64_t id_value = 0;
    for (auto it = (*elements)[i].begin(); it != (*elements)[i].end(); ++it) {
      const std::string& key = it.key();
      const J& v = it.value();
      if (text::EqualFold(key, "idvalue")) {
        if (v.is_null()) continue;
        // The parser stores non-negative integers as unsigned, and one above INT64_MAX would wrap
        // to a negative id. Thus 9223372036854775808 is refused, and so is 1.0, which is a
        // floating-point number here.
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
          id_value = v.get<int64_t>();
          continue;
        }
        return std::unexpected("element " + std::to_string(i) + ": \"" + key +
                               "\" must be a whole number (64-bit) or null, not " +
                               (v.is_number() ? std::string("the number ") + v.dump() : std::string(Kind(v))));
      }
      std::string* field = text::EqualFold(key, "property")    ? f.mutable_property()
                           : text::EqualFold(key, "value")     ? f.mutable_value()
                           : text::EqualFold(key, "type")      ? f.mutable_type()
                           : text::EqualFold(key, "operator")  ? f.mutable_operator_()
                           : text::EqualFold(key, "condition") ? f.mutable_condition()
                                                               : nullptr;
      if (field == nullptr) continue;
      if (auto r = Text(v, i, key, field); !r) return std::unexpected(std::move(r.error()));
    }
    // The pick-list placeholder: without an id the filter is switched off by its empty value.
    if (f.value() == "#id#") f.clear_value();
    // Applied after all members are read, so the id wins wherever its key stands:
    // {"idValue":5,"value":"x","operator":">"} becomes value "5" with "=" and "AND". Property and
    // type stay as given.
    if (id_value != 0) {
      f.set_value(std::to_string(id_value));
      f.set_operator_("=");
      f.set_condition("AND");
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace model
