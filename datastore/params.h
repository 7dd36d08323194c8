// Named parameters: ":name" in SQL text, rewritten to the drivers' positional "?".
//
// A name runs over letters, digits, "_" and "." (":identity_group.id_0" is one name). Quoted
// text ('...', "...", `...`) and comments (-- to end of line, /* ... */) are copied as they
// are; "::" and a ':' right after a letter, digit or ':' never start a parameter, so casts and
// unquoted time literals pass through.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/error.h"
#include "datastore/value.h"

namespace datastore {

// Values by parameter name. A statement takes the ones it names and ignores the rest.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, Value>> init);

  Params& set(std::string name, Value value);
  const Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return values_.size(); }
  const std::map<std::string, Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, Value, std::less<>> values_;
};

struct NamedSql {
  std::string sql;                 // with "?" in place of each parameter
  std::vector<std::string> names;  // the parameter names in order of appearance
};

struct LexOptions {
  // MariaDB reads a backslash inside '...' and "..." as an escape; SQLite does not.
  bool backslash_escapes = false;
};

// Rewrites ":name" to "?". Fails on an unterminated quote or comment.
Result<NamedSql> RewriteNamed(std::string_view sql, LexOptions options = {});

// The positional values for a rewritten statement; a name missing from params is an error.
Result<std::vector<Value>> BindNamed(const NamedSql& named, const Params& params);

}  // namespace datastore
