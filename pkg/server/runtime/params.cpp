/*
 * Turns request text into protobuf fields by reflection. ParseQuery decodes a query string into
 * Values, which groups values under their name in order of first arrival; PopulateQueryParameters
 * then splits the names into field paths, drops the excluded ones and hands the rest to
 * populatePath. SetPathParameter binds one path segment, through populatePath when the field name
 * is dotted. Below both, parseMessage reads the well-known types through the JSON reader, while
 * other fields pass through convert, which checks the text, and store, which writes it. Fields are
 * written as they are read, so an error can leave the message partly filled.
 */
#include "pkg/server/runtime/params.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/pkg/text/text.h"
#include "model/json_reader.h"
#include "pkg/config/logger.h"

namespace runtime {

namespace pb = google::protobuf;

namespace {

using text::Quote;
using text::ToLower;

std::string syntaxError(std::string_view text) { return "parsing " + Quote(text) + ": invalid syntax"; }
// ParseSigned recognises a range failure by the ending of this text, so the wording here and the
// test there must change together.
std::string rangeError(std::string_view text) { return "parsing " + Quote(text) + ": value out of range"; }

// "_" only between digits, or right after a base prefix.
bool underscoresOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (ToLower(s[1]) == 'b' || ToLower(s[1]) == 'o' || ToLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1F" does not.
    saw = '0';
    hex = ToLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = ToLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one: in "1__0" the second finds '_' as the last
      // kind seen.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

// Decodes one key or value. On failure it clears ok and returns an empty string, so the caller
// must look at ok and not at the result; ok is left alone on success.
std::string unescape(std::string_view s, bool& ok, std::string& bad) {
  auto out = text::PercentDecode(s, /*plus_is_space=*/true);
  if (out) return std::move(*out);
  // Keeps the first bad escape across calls that share bad: up to three characters from the offset
  // the decoder reported, so "%zz" is quoted whole and a cut-off "%4" as it is.
  if (bad.empty()) bad = std::string(s.substr(out.error(), 3));
  ok = false;
  return {};
}

// Exact spellings, not a case-blind match: "True" is read, "tRUE" and "yes" are syntax errors.
std::expected<bool, std::string> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::unexpected(syntaxError(v));
}

std::expected<double, std::string> parseFloat(std::string_view v, int bits) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string text(v);
  // strtod skips leading blanks, so they are refused first. Empty text must stop here too: strtod
  // would consume nothing, the end check below would hold, and the result would be 0.
  if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n')
    return std::unexpected(syntaxError(v));
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::unexpected(syntaxError(v));
  // ERANGE is also raised on underflow; testing for infinity lets a tiny number through as the
  // value strtod gave, while "1e999" is refused.
  if (errno == ERANGE && std::isinf(d)) return std::unexpected(rangeError(v));
  // The number is parsed as a double, so a float needs its own limit: 1e39 fits a double but not a
  // float. An infinity spelled out in the text is not finite and passes.
  if (bits == 32 && std::isfinite(d) && std::fabs(d) > FLT_MAX) return std::unexpected(rangeError(v));
  return d;
}

// Either alphabet, padded or not, as the JSON mapping of bytes reads them.
std::expected<std::string, std::string> decodeBase64(std::string_view v) {
  return text::DecodeBase64(v, {text::Alphabet::kEither, text::Padding::kOptional});
}

// The JSON string of a text, for reading well-known types through the JSON reader, which judges
// its bytes itself.
std::string jsonString(std::string_view v) {
  std::string out;
  text::AppendJsonQuoted(out, v, {text::JsonEscapes::Short::kNone, false, false});
  return out;
}

// A message from one text: only the well-known types have a text form.
std::expected<void, std::string> parseMessage(pb::Message& m, std::string_view v) {
  const std::string& name = m.GetDescriptor()->full_name();
  std::string json;
  if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
    // Accepted without touching m, which keeps the value it came with.
    if (v == "null") return {};
    json = jsonString(v);
  } else if (name == "google.protobuf.FieldMask" || name == "google.protobuf.StringValue" ||
             name == "google.protobuf.BytesValue" || name == "google.protobuf.Int64Value" ||
             name == "google.protobuf.UInt64Value" || name == "google.protobuf.Int32Value" ||
             name == "google.protobuf.UInt32Value" || name == "google.protobuf.DoubleValue" ||
             name == "google.protobuf.FloatValue") {
    // The JSON mapping reads numbers from strings as well, so the numeric wrappers share the
    // quoted form with the text ones, and the reader judges the digits.
    json = jsonString(v);
  } else if (name == "google.protobuf.BoolValue") {
    // JSON knows just two spellings of a bool, so "1" or "T" is translated first and gives the
    // same answer as a plain bool field.
    auto b = parseBool(v);
    if (!b) return std::unexpected(b.error());
    json = *b ? "true" : "false";
  } else if (name == "google.protobuf.Struct" || name == "google.protobuf.Value" ||
             name == "google.protobuf.ListValue") {
    // These types hold arbitrary JSON, so the text is taken as JSON itself: a string inside a
    // Value must arrive with its own quotes.
    json = std::string(v);
  } else {
    return std::unexpected("unsupported message type: " + Quote(name));
  }
  return model::ReadJson(json, m);
}

// Carries a checked value from convert to store. kind says which member counts: i serves Int32,
// Int64 and Enum, u both unsigned kinds, and d both Float and Double.
struct Converted {
  enum Kind { Int32, Int64, Uint32, Uint64, Double, Float, Bool, Enum, String } kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

// Chooses how convert reads integers and words its enum errors.
enum class Style { Query, Path };

// One value of a scalar field (not a message).
std::expected<Converted, std::string> convert(const pb::FieldDescriptor* f, std::string_view v, Style style) {
  // Base 0 lets a prefix pick the base. "010" is 8 in Path style and 10 in Query style; "0x10" is
  // 16 in Path style and a syntax error in Query style.
  const int base = style == Style::Path ? 0 : 10;
  Converted c{};
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      auto n = ParseSigned(v, base, 32);
      if (!n) return std::unexpected(n.error());
      c.kind = Converted::Int32;
      c.i = *n;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      auto n = ParseSigned(v, base, 64);
      if (!n) return std::unexpected(n.error());
      c.kind = Converted::Int64;
      c.i = *n;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      auto n = ParseUnsigned(v, base, 32);
      if (!n) return std::unexpected(n.error());
      c.kind = Converted::Uint32;
      c.u = *n;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      auto n = ParseUnsigned(v, base, 64);
      if (!n) return std::unexpected(n.error());
      c.kind = Converted::Uint64;
      c.u = *n;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      const bool single = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT;
      auto d = parseFloat(v, single ? 32 : 64);
      if (!d) return std::unexpected(d.error());
      c.kind = single ? Converted::Float : Converted::Double;
      c.d = *d;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      auto b = parseBool(v);
      if (!b) return std::unexpected(b.error());
      c.kind = Converted::Bool;
      c.b = *b;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      c.kind = Converted::Enum;
      const pb::EnumDescriptor* e = f->enum_type();
      // Names are tried before numbers, and are matched exactly as declared.
      if (const auto* byName = e->FindValueByName(std::string(v))) {
        c.i = byName->number();
        return c;
      }
      auto n = ParseSigned(v, style == Style::Path ? 0 : 10, 32);
      // A number must belong to a declared value, even where the enum type itself would hold
      // unknown ones.
      if (!n || e->FindValueByNumber(static_cast<int>(*n)) == nullptr) {
        if (style == Style::Path) return std::unexpected(std::string(v) + " is not valid");
        return std::unexpected(Quote(v) + " is not a valid value");
      }
      c.i = *n;
      return c;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      c.kind = Converted::String;
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        auto bytes = decodeBase64(v);
        if (!bytes) return std::unexpected(bytes.error());
        c.s = std::move(*bytes);
      } else {
        // A string field carries UTF-8 only; anything else would fail the call later as INTERNAL.
        if (!text::ValidUtf8(v)) return std::unexpected(std::string("invalid UTF-8"));
        c.s = std::string(v);
      }
      return c;
    }
    // setOne takes message fields to parseMessage before convert is called, so this case leads to
    // the error below.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return std::unexpected("unsupported field type");
}

// The narrowing casts keep integers intact because convert has already limited them to 32 bits; a
// float may be rounded but is within range.
void store(pb::Message& m, const pb::FieldDescriptor* f, const Converted& c) {
  const pb::Reflection* r = m.GetReflection();
  const bool add = f->is_repeated();
  switch (c.kind) {
    case Converted::Int32:
      add ? r->AddInt32(&m, f, static_cast<int32_t>(c.i)) : r->SetInt32(&m, f, static_cast<int32_t>(c.i));
      break;
    case Converted::Int64: add ? r->AddInt64(&m, f, c.i) : r->SetInt64(&m, f, c.i); break;
    case Converted::Uint32:
      add ? r->AddUInt32(&m, f, static_cast<uint32_t>(c.u)) : r->SetUInt32(&m, f, static_cast<uint32_t>(c.u));
      break;
    case Converted::Uint64: add ? r->AddUInt64(&m, f, c.u) : r->SetUInt64(&m, f, c.u); break;
    case Converted::Double: add ? r->AddDouble(&m, f, c.d) : r->SetDouble(&m, f, c.d); break;
    case Converted::Float:
      add ? r->AddFloat(&m, f, static_cast<float>(c.d)) : r->SetFloat(&m, f, static_cast<float>(c.d));
      break;
    case Converted::Bool: add ? r->AddBool(&m, f, c.b) : r->SetBool(&m, f, c.b); break;
    case Converted::Enum:
      add ? r->AddEnumValue(&m, f, static_cast<int>(c.i)) : r->SetEnumValue(&m, f, static_cast<int>(c.i));
      break;
    case Converted::String: add ? r->AddString(&m, f, c.s) : r->SetString(&m, f, c.s); break;
  }
}

// One value into a field (set, or appended to a list).
std::expected<void, std::string> setOne(pb::Message& m, const pb::FieldDescriptor* f, std::string_view v, Style style) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    const pb::Reflection* r = m.GetReflection();
    // The value is built aside and copied in after it parses, so bad text adds no element to a
    // list and leaves a single field as it was. The factory of the message's own reflection
    // supplies the matching class.
    std::unique_ptr<pb::Message> value(r->GetMessageFactory()->GetPrototype(f->message_type())->New());
    if (auto ok = parseMessage(*value, v); !ok) return ok;
    if (f->is_repeated())
      r->AddMessage(&m, f)->CopyFrom(*value);
    else
      r->MutableMessage(&m, f)->CopyFrom(*value);
    return {};
  }
  auto c = convert(f, v, style);
  if (!c) return std::unexpected(c.error());
  store(m, f, *c);
  return {};
}

// The declared name wins over another field's JSON name; the scan for JSON names runs when the
// direct lookup fails.
const pb::FieldDescriptor* findField(const pb::Descriptor* d, const std::string& name) {
  if (const auto* f = d->FindFieldByName(name)) return f;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->json_name() == name) return d->field(i);
  return nullptr;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty key gives one empty name, so
// the result has at least one element.
std::vector<std::string> splitDots(std::string_view key) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = key.find('.');
    out.emplace_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    key.remove_prefix(dot + 1);
  }
}

std::string join(const std::vector<std::string>& values, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += sep;
    out += values[i];
  }
  return out;
}

// The most fields a name may pass through, as deep as messages nest in a JSON body. A type that
// holds itself would otherwise build a chain as long as the name, which is destroyed
// recursively.
constexpr std::size_t kMaxPathFields = 100;

// The names a request gave that reach no field: counted, and the first few kept for the one
// Debug line of the request (a form of a million fields must not write a million lines).
struct Unknown {
  static constexpr std::size_t kNamed = 5;
  std::size_t count = 0;
  // The message type in which the first unknown name was missed; later misses may belong to other
  // types.
  std::string type;
  std::vector<std::string> first;
};

std::expected<void, std::string> populatePath(pb::Message& root, const std::vector<std::string>& path,
                                              const std::vector<std::string>& values, Unknown& unknown) {
  if (path.empty()) return std::unexpected("no field path");
  if (values.empty()) return std::unexpected("no value provided");
  pb::Message* m = &root;
  const pb::FieldDescriptor* f = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    f = findField(m->GetDescriptor(), path[i]);
    // A name that reaches no field is a client's extra, not an error.
    if (f == nullptr) {
      if (unknown.count++ == 0) unknown.type = m->GetDescriptor()->full_name();
      if (unknown.first.size() < Unknown::kNamed) unknown.first.push_back(Quote(join(path, ".")));
      return {};
    }
    // Stops on the last name, leaving m at the message that holds the field and f at the field
    // itself.
    if (i + 1 == path.size()) break;
    // A path names no element, so it cannot pass through a list or a map.
    if (f->message_type() == nullptr || f->is_repeated())
      return std::unexpected("invalid path: " + Quote(path[i]) + " is not a message");
    m = m->GetReflection()->MutableMessage(m, f);
  }
  const pb::Reflection* r = m->GetReflection();
  // Setting a second member would silently clear the first, so it is an error, and so is the same
  // member given again. The real_ form leaves out the synthetic oneof behind a proto3 optional
  // field.
  if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
    if (r->HasOneof(*m, oneof)) return std::unexpected("field already set for oneof " + Quote(oneof->name()));
  }
  if (f->is_map()) {
    // A map entry needs exactly a key and a value. "m[a]=1" arrives as {"a", "1"}; "m[a]=1&m[a]=2"
    // arrives as {"a", "1", "2"} and is refused.
    if (values.size() != 2)
      return std::unexpected("more than one value provided for key " + Quote(values[0]) + " in map " +
                             Quote(f->full_name()));
    const pb::Descriptor* entryType = f->message_type();
    std::unique_ptr<pb::Message> entry(r->GetMessageFactory()->GetPrototype(entryType)->New());
    if (auto ok = setOne(*entry, entryType->map_key(), values[0], Style::Query); !ok)
      return std::unexpected("parsing map key " + Quote(f->name()) + ": " + ok.error());
    if (auto ok = setOne(*entry, entryType->map_value(), values[1], Style::Query); !ok)
      return std::unexpected("parsing map value " + Quote(f->name()) + ": " + ok.error());
    r->AddMessage(m, f)->CopyFrom(*entry);
    return {};
  }
  if (f->is_repeated()) {
    // Values are appended to what the list already holds, and those before a bad one stay.
    for (const auto& v : values)
      if (auto ok = setOne(*m, f, v, Style::Query); !ok)
        return std::unexpected("parsing list " + Quote(f->name()) + ": " + ok.error());
    return {};
  }
  if (values.size() > 1)
    return std::unexpected("too many values for field " + Quote(f->name()) + ": " + join(values, ", "));
  if (auto ok = setOne(*m, f, values[0], Style::Query); !ok)
    return std::unexpected("parsing field " + Quote(f->name()) + ": " + ok.error());
  return {};
}

// Compares whole names, so excluding "a" covers "a" and "a.b" but not "ab". An empty excluded path
// is a prefix of everything.
bool excludedBy(const FieldPaths& excluded, const std::vector<std::string>& path) {
  for (const auto& e : excluded) {
    if (e.size() > path.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < e.size() && prefix; ++i) prefix = e[i] == path[i];
    if (prefix) return true;
  }
  return false;
}

}  // namespace

void Values::Add(std::string key, std::string value) {
  // One past the end stands for "not seen yet"; both branches replace it when the key is known.
  std::size_t at = entries.size();
  if (entries.size() < kIndexedFrom) {
    // A few names are found by a look at each: a query mostly has one or two.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key) at = i;
  } else {
    // Built once, when the list first reaches the threshold. From then on each Add keeps it up to
    // date, and positions hold because entries grow at the end; removing or reordering entries
    // would leave it stale.
    if (index_.empty())
      for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
    // For a new key this records the position that the emplace_back below will fill, so nothing
    // may be added in between.
    at = index_.try_emplace(key, entries.size()).first->second;
  }
  if (at < entries.size()) {
    entries[at].second.push_back(std::move(value));
    return;
  }
  entries.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

// other must be a different object, since Add grows the vectors these loops walk.
void Values::Append(const Values& other) {
  for (const auto& [k, vs] : other.entries)
    for (const auto& v : vs) Add(k, v);
}

result::Kept<Values, std::string> ParseQuery(std::string_view text) {
  Values values;
  bool ok = true;
  std::string bad;
  while (!text.empty()) {
    const auto sep = text.find_first_of("&;");
    std::string_view pair = text.substr(0, sep);
    text = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
    // "a=1&&b=2" has an empty piece in the middle, which is no pair.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    bool pairOK = true;
    std::string key = unescape(pair.substr(0, eq), pairOK, bad);
    std::string value;
    // A name without "=" is kept with an empty value. A key that failed to decode makes its value
    // pointless, so that is skipped.
    if (pairOK && eq != std::string_view::npos) value = unescape(pair.substr(eq + 1), pairOK, bad);
    if (!pairOK) {
      ok = false;
      continue;
    }
    values.Add(std::move(key), std::move(value));
  }
  // One bad escape fails the whole query: the good pairs are dropped with values, and the first
  // bad escape is reported.
  if (!ok) return std::unexpected("invalid URL escape " + Quote(bad));
  return values;
}

// Counts the pieces ParseQuery would try to decode, by the same separators, without building a
// string. In "a=1&&b=2" the empty middle is passed over, giving 2.
std::size_t CountPairs(std::string_view text) {
  std::size_t n = 0;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last piece.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&' && text[i] != ';') continue;
    if (i > start) ++n;
    start = i + 1;
  }
  return n;
}

result::Kept<void, std::string> PopulateQueryParameters(pb::Message& msg, const Values& values,
                                                        const FieldPaths& excluded) {
  Unknown unknown;
  for (const auto& [rawKey, rawValues] : values.entries) {
    std::string_view key = rawKey;
    // A pointer, so that the common case copies no values; withKey is declared outside the branch
    // because vs may point at it.
    const std::vector<std::string>* vs = &rawValues;
    std::vector<std::string> withKey;
    // "name[key]" is the map entry (key, value...) of name.
    if (key.size() >= 2 && key.back() == ']') {
      if (const auto open = key.rfind('['); open != std::string_view::npos) {
        withKey.emplace_back(key.substr(open + 1, key.size() - open - 2));
        withKey.insert(withKey.end(), rawValues.begin(), rawValues.end());
        vs = &withKey;
        // Cut before the dots are counted and split, so "m[a.b]" is the key "a.b" in m and not a
        // nested path.
        key = key.substr(0, open);
      }
    }
    // Counted before the split, which would cost a string for each name.
    if (static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) >= kMaxPathFields)
      return std::unexpected("invalid path: more than " + std::to_string(kMaxPathFields) + " nested fields");
    // At most 99 dots get this far, so the path has 1 to 100 names.
    const auto path = splitDots(key);
    if (excludedBy(excluded, path)) continue;
    if (auto ok = populatePath(msg, path, *vs, unknown); !ok) return ok;
  }
  // Asked first, so that the names are joined only when the line will be written.
  if (unknown.count > 0 && config::log.Enabled(config::LogLevel::Debug))
    config::log.With("system", "system")
        .Debug(unknown.count, " fields not found in ", Quote(unknown.type), ", the first: ", join(unknown.first, ", "));
  return {};
}

result::Kept<void, std::string> SetPathParameter(pb::Message& msg, std::string_view field_path,
                                                 std::string_view value) {
  // A dotted name goes the way of a query parameter: integers are read in base 10, commas do not
  // split a list, and an unknown name is passed over. A plain name is read in Path style, and an
  // unknown one is an error.
  if (field_path.find('.') != std::string_view::npos) {
    Unknown ignored;  // the route names its own fields
    return populatePath(msg, splitDots(field_path), {std::string(value)}, ignored);
  }
  const pb::FieldDescriptor* f = findField(msg.GetDescriptor(), std::string(field_path));
  if (f == nullptr) return std::unexpected("no field " + Quote(field_path) + " in " + msg.GetDescriptor()->full_name());
  if (f->is_map()) return std::unexpected("a map cannot be bound by the path");
  if (!f->is_repeated()) {
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      pb::Message* sub = msg.GetReflection()->MutableMessage(&msg, f);
      return parseMessage(*sub, value);
    }
    return setOne(msg, f, value, Style::Path);
  }
  // The path replaces what the list held before instead of adding to it.
  msg.GetReflection()->ClearField(&msg, f);
  while (true) {
    const auto comma = value.find(',');
    // "1,2" gives two elements. Empty pieces count too, so an empty value adds one empty string to
    // a string list and is a syntax error for numbers.
    if (auto ok = setOne(msg, f, value.substr(0, comma), Style::Path); !ok) return ok;
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

// Takes no sign. With base 0 the prefixes 0b, 0o, 0x and a plain leading 0 choose the base, and
// underscores are allowed; with another base an underscore is a bad digit.
result::Kept<unsigned long long, std::string> ParseUnsigned(std::string_view text, int base, int bits) {
  if (text.empty()) return std::unexpected(syntaxError(text));
  std::string_view s = text;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // Three characters are needed, so a bare "0x" falls to the octal branch, where "x" is a bad
      // digit.
      if (s.size() >= 3 && ToLower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && ToLower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && ToLower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" nothing is left, the loop does not run and the result is 0. "08" fails, as 8 is
        // no octal digit.
        s.remove_prefix(1);
      }
    }
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const unsigned long long max = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  unsigned long long n = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = text::HexValue(c);
    if (d < 0 || d >= base) return std::unexpected(syntaxError(text));
    // Keeps checking digits after an overflow, so "99999999999999999999x" is a syntax error and
    // not a range error.
    if (overflow) continue;
    // Tests before multiplying, so n cannot wrap. For 32 bits with n = 429496729, a next digit 5
    // gives the limit 429496729 and passes, while 6 gives 429496728 and overflows.
    if (n > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // Checks the full text, since an underscore may follow the prefix that s has lost.
  if (underscores && !underscoresOK(text)) return std::unexpected(syntaxError(text));
  if (overflow) return std::unexpected(rangeError(text));
  return n;
}

result::Kept<long long, std::string> ParseSigned(std::string_view text, int base, int bits) {
  if (text.empty()) return std::unexpected(syntaxError(text));
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(syntaxError(text));
  // Parsed at 64 bits whatever the target; the signed limits are applied below.
  auto u = ParseUnsigned(s, base, 64);
  if (!u) {
    // The error is built anew so that it quotes the text with its sign.
    if (u.error().ends_with("value out of range")) return std::unexpected(rangeError(text));
    return std::unexpected(syntaxError(text));
  }
  if (base == 0 && s.find('_') != std::string_view::npos && !underscoresOK(text))
    return std::unexpected(syntaxError(text));
  // The negative side reaches one further: at 32 bits "-2147483648" passes and "2147483648" does
  // not.
  const unsigned long long limit = 1ULL << (bits - 1);
  if (!negative && *u >= limit) return std::unexpected(rangeError(text));
  if (negative && *u > limit) return std::unexpected(rangeError(text));
  // Negated while unsigned, where wrapping is defined; negating the smallest 64-bit value after
  // the cast would overflow.
  return negative ? static_cast<long long>(0 - *u) : static_cast<long long>(*u);
}

// Stricter than decodeBase64: "YQ==" and "YQ" are read, but "YQ=" is refused at position 2,
// because its length is no multiple of 4.
result::Kept<std::string, std::string> DecodeBase64Header(std::string_view text) {
  // Padded when the length allows it, raw otherwise.
  if (text.size() % 4 != 0 && text.find('=') != std::string_view::npos)
    return std::unexpected(text::IllegalBase64At(text.find('=')));
  // decodeBase64 takes either alphabet, so the URL characters are turned away here.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '-' || text[i] == '_') return std::unexpected(text::IllegalBase64At(i));
  return decodeBase64(text);
}

}  // namespace runtime
