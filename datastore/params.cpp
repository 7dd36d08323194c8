/*
 * Turns SQL with named parameters into positional SQL plus an ordered list of names, then turns
 * those names into arguments. RewriteNamed makes one pass from left to right and copies quoted
 * text, comments and "::" whole, so a colon inside them does not become a parameter. BindNamed
 * looks each recorded name up in a Params and keeps their order, because the nth name belongs to
 * the nth "?" the pass wrote. Both report bad input as an Argument error.
 */
#include "datastore/params.h"

namespace datastore {

namespace {

// Plain ASCII ranges: the locale plays no part, and a byte of a multi-byte UTF-8 character ends a
// name.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_word(c) || c == '.'; }

}  // namespace

Params::Params(std::initializer_list<std::pair<std::string, Value>> init) {
  // With a name listed twice, the later value wins, as it does with set.
  for (const auto& [k, v] : init) values_.insert_or_assign(k, v);
}

Params& Params::set(std::string name, Value value) {
  values_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

const Value* Params::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

Result<NamedSql> RewriteNamed(std::string_view sql, LexOptions options) {
  NamedSql out;
  out.sql.reserve(sql.size());
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text or identifier: copied up to its closing quote; a doubled quote stays
      // inside, and so does an escaped one where backslashes escape.
      const bool escapes = options.backslash_escapes && c != '`';
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        // Skipping two characters may carry j past n when the text ends in a backslash; the loop
        // then stops with closed still false and the quote is reported as unterminated.
        if (escapes && sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        ++j;
      }
      if (!closed) {
        return fail(ErrorKind::Argument, "unterminated quoted text starting at offset " + std::to_string(i));
      }
      out.sql.append(sql.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      j = (j == std::string_view::npos) ? n : j + 1;
      out.sql.append(sql.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      if (j == std::string_view::npos) {
        return fail(ErrorKind::Argument, "unterminated comment starting at offset " + std::to_string(i));
      }
      out.sql.append(sql.substr(i, j + 2 - i));
      i = j + 2;
      continue;
    }
    if (c == ':') {
      if (i + 1 < n && sql[i + 1] == ':') {
        out.sql.append("::");
        i += 2;
        continue;
      }
      // Looks back one character in the input: in "12:30" the colon follows a digit and is copied,
      // while in "(:id" it follows a bracket and starts a name.
      const bool after_word = i > 0 && (is_word(sql[i - 1]) || sql[i - 1] == ':');
      if (!after_word && i + 1 < n && is_name_start(sql[i + 1])) {
        std::size_t j = i + 1;
        while (j < n && is_name_char(sql[j])) ++j;
        // A trailing dot belongs to the SQL, not to the name.
        while (sql[j - 1] == '.') --j;
        // The name is stored without its colon, once per appearance, so "a = :x OR b = :x" yields
        // x twice and needs two arguments.
        out.names.emplace_back(sql.substr(i + 1, j - i - 1));
        out.sql.push_back('?');
        i = j;
        continue;
      }
    }
    out.sql.push_back(c);
    ++i;
  }
  return out;
}

Result<std::vector<Value>> BindNamed(const NamedSql& named, const Params& params) {
  std::vector<Value> args;
  args.reserve(named.names.size());
  for (const std::string& name : named.names) {
    const Value* v = params.find(name);
    if (!v) return fail(ErrorKind::Argument, "missing parameter \"" + name + "\"");
    args.push_back(*v);
  }
  return args;
}

}  // namespace datastore
