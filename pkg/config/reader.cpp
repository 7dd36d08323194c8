/*
 * Holds layered TOML configuration in one table and converts its values into typed destinations.
 * Merge parses a layer, lowers its keys and merges it into the root, so layers must come weakest
 * first: a later value of the same type wins. Lookups go through find, which lowers the requested
 * path too and therefore relies on Merge having stored lower-case keys. Decode and Get pass the
 * node they find to assignTarget, where the destination's pointer type picks the conversion.
 */
#include "pkg/config/reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "internal/pkg/text/text.h"

namespace config {
namespace {

// The result has at least one part, even for empty input. "Server.HTTP" gives "server" and "http";
// "a..b" keeps an empty middle part, which then has to match an empty key.
std::vector<std::string> splitDotted(std::string_view dotted) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    parts.push_back(text::ToLower(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "a list";
    case toml::node_type::string: return "text";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date and time";
    default: return "nothing";
  }
}

std::string joinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

void mergeInto(toml::table& base, const toml::table& over, const std::string& prefix,
               std::vector<std::string>& dropped);

// A copy of `node` with every table key in lower case, at every depth (lists included).
toml::table lowerTable(const toml::table& in, std::vector<std::string>& dropped, const std::string& prefix);

// Elements get the list's own path, without an index, so a clash inside a table in the list "a.b"
// is reported as "a.b.key".
toml::array lowerArray(const toml::array& in, std::vector<std::string>& dropped, const std::string& prefix) {
  toml::array out;
  for (const toml::node& element : in) {
    if (const auto* t = element.as_table()) {
      out.push_back(lowerTable(*t, dropped, prefix));
    } else if (const auto* a = element.as_array()) {
      out.push_back(lowerArray(*a, dropped, prefix));
    } else {
      out.push_back(element);
    }
  }
  return out;
}

// A toml++ table iterates in sorted key order, not file order. With both PORT = "1" and port = "2"
// in one table, PORT sorts first, so "2" ends up in the result wherever the two lines stood.
toml::table lowerTable(const toml::table& in, std::vector<std::string>& dropped, const std::string& prefix) {
  toml::table out;
  for (const auto& [key, value] : in) {
    std::string name = text::ToLower(key.str());
    std::string path = joinKey(prefix, name);
    // Two spellings of one key in one file meet here and merge by the same rules as layers.
    toml::table single;
    if (const auto* t = value.as_table()) {
      single.insert_or_assign(name, lowerTable(*t, dropped, path));
    } else if (const auto* a = value.as_array()) {
      single.insert_or_assign(name, lowerArray(*a, dropped, path));
    } else {
      single.insert_or_assign(name, value);
    }
    // The one-key table sits at the level of `out`, so it goes with `prefix` and not `path`;
    // mergeInto appends the name itself, and passing `path` would double it in the reports.
    mergeInto(out, single, prefix, dropped);
  }
  return out;
}

// Works in place and recurses only where both sides hold a table, so keys that `over` lacks stay
// in `base`. The path is carried along only to name the dropped keys in full.
void mergeInto(toml::table& base, const toml::table& over, const std::string& prefix,
               std::vector<std::string>& dropped) {
  for (const auto& [key, value] : over) {
    std::string path = joinKey(prefix, key.str());
    toml::node* earlier = base.get(key.str());
    if (earlier == nullptr) {
      base.insert_or_assign(key.str(), value);
      continue;
    }
    // The node types must match exactly: an integer does not replace a floating-point number
    // either. Past this test both sides have one type, which is why value.as_table() below can be
    // dereferenced unchecked.
    if (earlier->type() != value.type()) {
      dropped.push_back(path + ": " + std::string(typeName(value.type())) + " cannot replace " +
                        std::string(typeName(earlier->type())));
      continue;
    }
    if (auto* t = earlier->as_table()) {
      mergeInto(*t, *value.as_table(), path, dropped);
    } else {
      base.insert_or_assign(key.str(), value);
    }
  }
}

// Gives null both for a missing key and for a path that runs through something other than a table,
// such as "a.b.c" where a.b is text. The pointer looks into the table searched, so it must not be
// kept across a later merge or reset.
const toml::node* find(const toml::table& root, std::string_view dotted) {
  const toml::node* node = &root;
  for (const auto& part : splitDotted(dotted)) {
    const auto* table = node->as_table();
    if (table == nullptr) return nullptr;
    node = table->get(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// The texts a standard boolean parser accepts.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (text == y) return true;
  for (auto n : no)
    if (text == n) return false;
  return std::nullopt;
}

// std::from_chars takes no leading plus sign, so one is removed first. It also stops quietly at
// the first character it can't use: "33o6" yields 33 with the end at "o", and only the comparison
// with the text's end turns that into a failure.
template <class Int>
std::optional<Int> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Puts the offending value itself into the message, so a caller that logs the error also logs the
// value. Text appears in quotes; other types are named and then printed as TOML, as in "an integer
// 5".
Error badValue(std::string_view key, const toml::node& node, std::string_view want) {
  std::string shown;
  if (const auto* s = node.as_string()) {
    shown = "text " + quoted(s->get());
  } else {
    std::ostringstream out;
    node.visit([&out](const auto& concrete) { out << concrete; });
    shown = std::string(typeName(node.type())) + " " + out.str();
  }
  return Error{"cannot decode " + quoted(key) + ": " + shown + " is not " + std::string(want)};
}

// Scalars become text, so port = 8080 reads the same as port = "8080"; a boolean becomes "1" or
// "0". Lists, tables and dates are refused.
Result<void> assign(std::string_view key, const toml::node& node, std::string* out) {
  if (const auto* s = node.as_string()) {
    *out = s->get();
  } else if (const auto* i = node.as_integer()) {
    *out = std::to_string(i->get());
  } else if (const auto* b = node.as_boolean()) {
    *out = b->get() ? "1" : "0";
  } else if (const auto* f = node.as_floating_point()) {
    char buf[64];
    // Without a precision argument std::to_chars writes the shortest text that reads back as the
    // same number: 0.5 gives "0.5" and 1.0 gives "1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f->get());
    *out = std::string(buf, ec == std::errc{} ? end : buf);
  } else {
    return std::unexpected(badValue(key, node, "text"));
  }
  return {};
}

// A number is true unless it is zero, and empty text counts as false. Other text must be one of
// parseBool's exact spellings, so "yes" fails.
Result<void> assign(std::string_view key, const toml::node& node, bool* out) {
  if (const auto* b = node.as_boolean()) {
    *out = b->get();
  } else if (const auto* i = node.as_integer()) {
    *out = i->get() != 0;
  } else if (const auto* f = node.as_floating_point()) {
    *out = f->get() != 0;
  } else if (const auto* s = node.as_string()) {
    if (s->get().empty()) {
      *out = false;
    } else if (auto v = parseBool(s->get())) {
      *out = *v;
    } else {
      return std::unexpected(badValue(key, node, "a boolean"));
    }
  } else {
    return std::unexpected(badValue(key, node, "a boolean"));
  }
  return {};
}

// Shared by both integer destinations; `want` only words the error. Booleans become 1 or 0, empty
// text becomes 0, and fractions are cut towards zero, so 3.9 gives 3.
template <class Int>
Result<void> assignInt(std::string_view key, const toml::node& node, Int* out, std::string_view want) {
  if (const auto* i = node.as_integer()) {
    std::int64_t v = i->get();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(badValue(key, node, want));
    *out = static_cast<Int>(v);
  } else if (const auto* b = node.as_boolean()) {
    *out = b->get() ? 1 : 0;
  } else if (const auto* f = node.as_floating_point()) {
    double v = std::trunc(f->get());
    // The finiteness test catches NaN, which would pass both comparisons. The largest 64-bit
    // integer rounds up to 2^63 as a double, so the upper test needs >= and not >: casting 2^63 to
    // that type would be undefined.
    if (!std::isfinite(v) || v < static_cast<double>(std::numeric_limits<Int>::min()) ||
        v >= static_cast<double>(std::numeric_limits<Int>::max()))
      return std::unexpected(badValue(key, node, want));
    *out = static_cast<Int>(v);
  } else if (const auto* s = node.as_string()) {
    if (s->get().empty()) {
      *out = 0;
    } else if (auto v = parseInt<Int>(s->get())) {
      *out = *v;
    } else {
      return std::unexpected(badValue(key, node, want));
    }
  } else {
    return std::unexpected(badValue(key, node, want));
  }
  return {};
}

Result<void> assign(std::string_view key, const toml::node& node, std::int64_t* out) {
  return assignInt(key, node, out, "a 64-bit integer");
}

Result<void> assign(std::string_view key, const toml::node& node, std::uint32_t* out) {
  return assignInt(key, node, out, "an unsigned 32-bit integer");
}

Result<void> assign(std::string_view key, const toml::node& node, std::vector<std::string>* out) {
  // Collected aside and moved into place at the end, so a bad element leaves the destination as it
  // was. Elements go through the text conversion, so ["file", 2] gives "file" and "2".
  std::vector<std::string> list;
  if (const auto* a = node.as_array()) {
    for (const toml::node& element : *a) {
      std::string text;
      if (auto ok = assign(key, element, &text); !ok) return ok;
      list.push_back(std::move(text));
    }
  } else if (node.is_string()) {
    // A single text where a list is wanted is a list of one.
    std::string text;
    if (auto ok = assign(key, node, &text); !ok) return ok;
    list.push_back(std::move(text));
  } else {
    return std::unexpected(badValue(key, node, "a list of text"));
  }
  *out = std::move(list);
  return {};
}

// The visit resolves to the assign overload for the pointer held. A new alternative in Target
// won't compile until it has an overload of its own.
Result<void> assignTarget(std::string_view key, const toml::node& node, const Target& target) {
  return std::visit([&](auto* out) { return assign(key, node, out); }, target);
}

}  // namespace

// Kept out of the header so that users of Reader don't include toml++. Every key in `root`, at
// every depth, is lower case; code that adds to it must go through lowerTable or find will miss
// the key.
struct Reader::Impl {
  toml::table root;
};

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr can delete Impl only where the type is
// complete.
Reader::~Reader() = default;
// The source is left with a null impl_, so nothing but destruction or assignment may follow on it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::Reset() { impl_->root = toml::table{}; }

Result<std::vector<std::string>> Reader::Merge(std::string_view text, std::string_view source) {
  // Parsed into a table of its own, so a syntax error returns before the root is touched.
  toml::table parsed;
  try {
    parsed = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    std::string message = std::string(source) + ": line " + std::to_string(where.line) + ", column " +
                          std::to_string(where.column) + ": " + std::string(e.description());
    return Fail(std::move(message));
  }
  std::vector<std::string> dropped;
  toml::table lowered = lowerTable(parsed, dropped, "");
  // The same `dropped` list serves both passes: first the clashes between spellings within this
  // text, then those with earlier layers. If the root has server.port = "443", a layer with port =
  // 8443 adds "server.port: an integer cannot replace text".
  mergeInto(impl_->root, lowered, "", dropped);
  return dropped;
}

Result<std::vector<std::string>> Reader::MergeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(file);
  if (failed) return Fail("read " + path + ": " + std::strerror(err));
  return Merge(text, path);
}

bool Reader::HasTable(std::string_view dotted) const {
  const toml::node* node = find(impl_->root, dotted);
  return node != nullptr && node->is_table();
}

Result<void> Reader::Decode(std::string_view section, std::span<const Field> fields) const {
  const toml::node* node = find(impl_->root, section);
  if (node == nullptr) return {};
  const auto* table = node->as_table();
  if (table == nullptr) return Fail(quoted(section) + " is " + std::string(typeName(node->type())) + ", not a table");
  // Stops at the first value that can't be converted, with the fields before it already written. A
  // caller that needs all or nothing decodes into a scratch record first, as rebuild in
  // loginstall.cpp does. Errors carry the key as the field gives it, below the section:
  // "http.enable", not "server.http.enable".
  for (const Field& field : fields) {
    const toml::node* value = find(*table, field.key);
    if (value == nullptr) continue;
    if (auto ok = assignTarget(field.key, *value, field.target); !ok) return ok;
  }
  return {};
}

Result<bool> Reader::Get(std::string_view dotted, Target target) const {
  const toml::node* node = find(impl_->root, dotted);
  if (node == nullptr) return false;
  if (auto ok = assignTarget(dotted, *node, target); !ok) return std::unexpected(ok.error());
  return true;
}

std::string Reader::Text() const {
  std::ostringstream out;
  out << toml::toml_formatter(impl_->root);
  return out.str();
}

namespace {

// Lists count as values, so tables inside a list are not entered and are reported under the list's
// key. An empty table adds nothing.
void collectKeys(const toml::table& table, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [key, value] : table) {
    const std::string path = joinKey(prefix, key.str());
    if (const auto* t = value.as_table()) {
      collectKeys(*t, path, out);
    } else {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> Reader::Keys() const {
  std::vector<std::string> out;
  collectKeys(impl_->root, "", out);
  return out;
}

// Built on the first call, so it can be used at any point of start-up. The language guards only
// that construction against concurrent threads, not later merges.
Reader& Merged() {
  static Reader reader;
  return reader;
}

}  // namespace config
