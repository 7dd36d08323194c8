#include "model/json_reader.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/text/text.h"
#include "model/json_fields.h"
#include "model/json_text.h"
#include "model/json_time.h"

namespace model {

namespace pb = google::protobuf;
using json_fields::FieldInfo;
using json_fields::MessageInfo;
using json_fields::WellKnown;
using CppType = pb::FieldDescriptor::CppType;
using J = nlohmann::ordered_json;

namespace {

// Deep enough for any real record, shallow enough to keep the stack safe on hostile input.
constexpr int kMaxDepth = 100;

// A number as the JSON text gave it, before it is fitted to a field's type.
struct Number {
  enum Kind { kInt, kUInt, kFloat } kind = kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

bool NumberFromJson(const J& v, Number& n) {
  switch (v.type()) {
    case J::value_t::number_integer: n = {Number::kInt, v.get<int64_t>(), 0, 0}; return true;
    case J::value_t::number_unsigned: n = {Number::kUInt, 0, v.get<uint64_t>(), 0}; return true;
    case J::value_t::number_float: n = {Number::kFloat, 0, 0, v.get<double>()}; return true;
    default: return false;
  }
}

// A number written as a JSON string, as protobuf JSON allows: the text of a JSON number,
// nothing around it.
bool NumberFromText(std::string_view s, Number& n) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (s[0] == '-') {
    int64_t i;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
      n = {Number::kInt, i, 0, 0};
      return true;
    }
  } else {
    uint64_t u;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
      n = {Number::kUInt, 0, u, 0};
      return true;
    }
  }
  double d;
  if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e && std::isfinite(d)) {
    n = {Number::kFloat, 0, 0, d};
    return true;
  }
  return false;
}

// A number written with a fraction or an exponent ("1e3") names a whole number only when it
// is one, and only below 2^53, where a double still holds every whole number exactly.
bool ExactWhole(double d) { return std::trunc(d) == d && std::fabs(d) < 9007199254740992.0; }

// Fits a number into [lo, hi]; a fraction or an out-of-range value does not fit.
bool FitSigned(const Number& n, int64_t lo, int64_t hi, int64_t& out) {
  switch (n.kind) {
    case Number::kInt: out = n.i; break;
    case Number::kUInt:
      if (n.u > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int64_t>(n.u);
      break;
    case Number::kFloat:
      if (!ExactWhole(n.d)) return false;
      out = static_cast<int64_t>(n.d);
      break;
  }
  return out >= lo && out <= hi;
}

bool FitUnsigned(const Number& n, uint64_t hi, uint64_t& out) {
  switch (n.kind) {
    case Number::kInt:
      if (n.i < 0) return false;
      out = static_cast<uint64_t>(n.i);
      break;
    case Number::kUInt: out = n.u; break;
    case Number::kFloat:
      if (!ExactWhole(n.d) || n.d < 0) return false;
      out = static_cast<uint64_t>(n.d);
      break;
  }
  return out <= hi;
}

double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::kInt: return static_cast<double>(n.i);
    case Number::kUInt: return static_cast<double>(n.u);
    case Number::kFloat: return n.d;
  }
  return 0;
}

const char* TypeName(const J& v) {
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

// The deepest bracket nesting read: messages nest at most kMaxDepth deep, and each level may
// add an array or a map object of its own.
constexpr int kMaxJsonNesting = 2 * kMaxDepth + 2;

// Far beyond any record or map a client sends: an object of more members is refused while it is
// read, before its members cost anything more.
constexpr std::size_t kMaxMembers = 10000;

// How much of a value the document keeps. The reading looks only at the values of keys that
// name a field, so the rest is checked by the parser (it must be valid JSON, its objects are
// counted against kMaxMembers) but never built: a body's unknown members cost no memory.
enum class Keep : unsigned char {
  kNothing,  // not placed at all
  kHollow,   // placed as an empty value of its JSON type (its type is all an error names)
  kAll,      // built whole: scalars, maps, well-known types, Any
  kFields,   // a message: only the members that name one of its fields
};

struct Shape {
  Keep keep = Keep::kAll;
  const MessageInfo* info = nullptr;  // kFields: the message's
  bool list = false;                  // kFields: the value is a list of such messages
};

// What of a field's value the reading uses.
Shape ShapeOf(const FieldInfo& f) {
  if (f.cpp == CppType::CPPTYPE_MESSAGE && !f.is_map && f.sub_wkt == WellKnown::None)
    return {Keep::kFields, &json_fields::SubInfo(f), f.repeated};
  return {};
}

// Builds the document as the JSON library's own parser does (a key given twice keeps its first
// place and takes its last value), but finds a key given before by hash instead of by a search
// of the members before it, and builds only what the root's Shape keeps: an object of many
// members costs what its text costs, and one the reading skips costs no more than its scan.
class DocumentBuilder {
 public:
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  // `ignore_unknown`: a key that names no field is left out; otherwise the first such key of an
  // object is kept (hollow), so that the reading still refuses it where it stands.
  DocumentBuilder(Shape root, bool ignore_unknown) : next_(root), ignore_unknown_(ignore_unknown) {}

  J root;
  std::string error;

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t& v) { return Put(std::move(v)); }
  bool start_object(std::size_t) { return Open(J::value_t::object); }
  bool start_array(std::size_t) { return Open(J::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& k) {
    Frame& f = open_.back();
    if (++f.members > kMaxMembers) {
      error = "the JSON has an object of more than " + std::to_string(kMaxMembers) + " members";
      return false;
    }
    if (f.value == nullptr) return true;  // skipped: only counted
    next_ = Shape{};
    if (f.shape.keep == Keep::kFields) {
      if (const FieldInfo* field = f.shape.info->Find(k)) {
        next_ = ShapeOf(*field);
      } else if (ignore_unknown_ || (f.unknown_kept && f.Find(MembersOf(f), k) == nullptr)) {
        next_.keep = Keep::kNothing;
        return true;
      } else {
        next_.keep = Keep::kHollow;
        f.unknown_kept = true;
      }
    }
    // The members as the vector they are: the map's own lookups search them one by one.
    auto& members = MembersOf(f);
    if (J* given = f.Find(members, k)) {
      member_ = given;
      return true;
    }
    members.emplace_back(std::move(k), nullptr);
    f.Added(members);
    member_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const J::exception& e) {
    error = "invalid JSON: " + json_text::CleanError(e.what());
    return false;
  }

 private:
  using Members = J::object_t::Container;

  // An open container. An object of more than a few members keeps an index of its keys: an
  // open-addressed table of (hash tag, position + 1), which holds no copy of a key.
  struct Frame {
    J* value;                 // null: skipped, nothing below it is built
    Shape shape;              // an object's, or that of an array's elements
    std::size_t members = 0;  // as written, a key given twice counted twice
    bool unknown_kept = false;
    std::vector<std::uint64_t> slots;

    static std::uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // The value of a key given before, or null.
    J* Find(Members& m, std::string_view key) {
      if (slots.empty()) {
        for (auto& member : m)
          if (member.first == key) return &member.second;
        return nullptr;
      }
      const std::uint64_t h = Hash(key);
      for (std::size_t i = h & (slots.size() - 1); slots[i] != 0; i = (i + 1) & (slots.size() - 1)) {
        const std::uint64_t slot = slots[i];
        if ((slot >> 32) == (h >> 32) && m[(slot & 0xffffffff) - 1].first == key)
          return &m[(slot & 0xffffffff) - 1].second;
      }
      return nullptr;
    }

    // Indexes the member just appended, once there are more than a few.
    void Added(const Members& m) {
      constexpr std::size_t kSearched = 8;  // so few are searched faster than hashed
      if (m.size() <= kSearched) return;
      if (m.size() * 2 > slots.size()) {
        slots.assign(std::bit_ceil(4 * m.size()), 0);  // a power of two, at most half full
        for (std::size_t p = 0; p < m.size(); ++p) put(m[p].first, p);
      } else {
        put(m.back().first, m.size() - 1);
      }
    }

   private:
    void put(std::string_view key, std::size_t position) {
      const std::uint64_t h = Hash(key);
      std::size_t i = h & (slots.size() - 1);
      while (slots[i] != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = (h & 0xffffffff00000000u) | (position + 1);
    }
  };

  static Members& MembersOf(Frame& f) { return static_cast<Members&>(f.value->get_ref<J::object_t&>()); }

  // The shape of the value about to start: the root's, an array's element's, or the member's
  // just named.
  Shape Next() const {
    if (open_.empty() || !open_.back().value->is_array()) return next_;
    return open_.back().shape;
  }

  // Where a value goes: the root, the end of the open array, or the member just named. A value
  // in an open container stays where it is until that container closes.
  J* Place(J v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    J& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<J::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  // A value skipped is never made: the parser's string stays its own.
  template <class V>
  bool Put(V&& v) {
    if (!open_.empty() && open_.back().value == nullptr) return true;
    if (Next().keep != Keep::kNothing) Place(J(std::forward<V>(v)));
    return true;
  }
  bool Open(J::value_t type) {
    Shape shape = open_.empty() || open_.back().value != nullptr ? Next() : Shape{Keep::kNothing};
    // A list of messages where an object stands, or a message where an array stands, is refused
    // by its type alone.
    if (shape.keep == Keep::kFields && shape.list != (type == J::value_t::array)) shape.keep = Keep::kHollow;
    J* value = nullptr;
    if (shape.keep != Keep::kNothing) value = Place(J(type));
    if (shape.keep == Keep::kHollow) value = nullptr;
    shape.list = false;  // an array's shape is that of its elements
    open_.push_back(Frame{value, shape, 0, false, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::vector<Frame> open_;
  J* member_ = nullptr;
  Shape next_;
  bool ignore_unknown_;
};

const char kTooDeep[] = "the JSON nests too deep";

// Parses text into the document a reading of `root` uses (Keep::kAll: all of it).
// `nesting_checked`: the caller has made sure that text nests no deeper than kMaxJsonNesting.
std::expected<J, std::string> Parse(std::string_view text, Shape root = {}, bool ignore_unknown = false,
                                    bool nesting_checked = false) {
  if (!nesting_checked && json_text::NestsDeeperThan(text, kMaxJsonNesting))
    return std::unexpected(std::string(kTooDeep));
  DocumentBuilder builder(root, ignore_unknown);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(std::move(builder.error));
  } catch (const J::exception& e) {
    return std::unexpected("invalid JSON: " + json_text::CleanError(e.what()));
  }
  return std::move(builder.root);
}

// The value one JSON field carries, converted to its field's type.
struct Scalar {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  int e = 0;
  std::string s;
};

void Store(pb::Message& m, const FieldInfo& f, Scalar& v) {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* fd = f.fd;
  if (f.repeated) {
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32: r->AddInt32(&m, fd, static_cast<int32_t>(v.i)); break;
      case CppType::CPPTYPE_INT64: r->AddInt64(&m, fd, v.i); break;
      case CppType::CPPTYPE_UINT32: r->AddUInt32(&m, fd, static_cast<uint32_t>(v.u)); break;
      case CppType::CPPTYPE_UINT64: r->AddUInt64(&m, fd, v.u); break;
      case CppType::CPPTYPE_DOUBLE: r->AddDouble(&m, fd, v.d); break;
      case CppType::CPPTYPE_FLOAT: r->AddFloat(&m, fd, static_cast<float>(v.d)); break;
      case CppType::CPPTYPE_BOOL: r->AddBool(&m, fd, v.b); break;
      case CppType::CPPTYPE_ENUM: r->AddEnumValue(&m, fd, v.e); break;
      case CppType::CPPTYPE_STRING: r->AddString(&m, fd, std::move(v.s)); break;
      case CppType::CPPTYPE_MESSAGE: break;
    }
    return;
  }
  switch (f.cpp) {
    case CppType::CPPTYPE_INT32: r->SetInt32(&m, fd, static_cast<int32_t>(v.i)); break;
    case CppType::CPPTYPE_INT64: r->SetInt64(&m, fd, v.i); break;
    case CppType::CPPTYPE_UINT32: r->SetUInt32(&m, fd, static_cast<uint32_t>(v.u)); break;
    case CppType::CPPTYPE_UINT64: r->SetUInt64(&m, fd, v.u); break;
    case CppType::CPPTYPE_DOUBLE: r->SetDouble(&m, fd, v.d); break;
    case CppType::CPPTYPE_FLOAT: r->SetFloat(&m, fd, static_cast<float>(v.d)); break;
    case CppType::CPPTYPE_BOOL: r->SetBool(&m, fd, v.b); break;
    case CppType::CPPTYPE_ENUM: r->SetEnumValue(&m, fd, v.e); break;
    case CppType::CPPTYPE_STRING: r->SetString(&m, fd, std::move(v.s)); break;
    case CppType::CPPTYPE_MESSAGE: break;
  }
}

// Error texts say where the fault is, as a path of the keys as written ("data.groups[1].code").
class PathReader {
 public:
  std::string error;

 protected:
  bool Fail(std::string_view text) {
    error = path_.empty() ? std::string(text) : path_ + ": " + std::string(text);
    return false;
  }

  struct Step {
    PathReader& r;
    size_t len;
    Step(PathReader& reader, std::string_view key) : r(reader), len(reader.path_.size()) {
      if (!r.path_.empty()) r.path_.push_back('.');
      r.path_.append(key);
    }
    Step(PathReader& reader, size_t index) : r(reader), len(reader.path_.size()) {
      r.path_ += "[" + std::to_string(index) + "]";
    }
    ~Step() { r.path_.resize(len); }
  };

  // Fits a number to an integer field's type.
  bool Integer(const Number& n, const FieldInfo& f, Scalar& out) {
    bool ok = false;
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32:
      case CppType::CPPTYPE_ENUM:
        ok = FitSigned(n, INT32_MIN, INT32_MAX, out.i);
        out.e = static_cast<int>(out.i);
        break;
      case CppType::CPPTYPE_INT64: ok = FitSigned(n, INT64_MIN, INT64_MAX, out.i); break;
      case CppType::CPPTYPE_UINT32: ok = FitUnsigned(n, UINT32_MAX, out.u); break;
      case CppType::CPPTYPE_UINT64: ok = FitUnsigned(n, UINT64_MAX, out.u); break;
      default: break;
    }
    if (!ok) return Fail("the number does not fit a field of type " + std::string(f.fd->type_name()));
    return true;
  }

  bool Floating(double d, const FieldInfo& f, Scalar& out) {
    if (f.cpp == CppType::CPPTYPE_FLOAT && std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      return Fail("the number does not fit a field of type float");
    }
    out.d = d;
    return true;
  }

  bool Bytes(const J& v, Scalar& out) {
    // Either alphabet, padded or not; the unused bits of the last digit must be zero.
    auto bytes = text::DecodeBase64(v.get_ref<const std::string&>(),
                                    {text::Alphabet::kEither, text::Padding::kOptional, /*strict=*/true});
    if (!bytes) return Fail("invalid base64 text");
    out.s = std::move(*bytes);
    return true;
  }

  std::string path_;
};

// Protobuf JSON, the proto3 JSON mapping.
class ProtoReader : public PathReader {
 public:
  explicit ProtoReader(const JsonReadOptions& o) : o_(o) {}

  bool MessageValue(const J& j, pb::Message& m, const MessageInfo& info, int depth) {
    if (depth > kMaxDepth) return Fail(kTooDeep);
    if (info.wkt != WellKnown::None) return WellKnownValue(j, m, info, depth);
    return Object(j, m, info, depth, false);
  }

 private:
  bool Object(const J& j, pb::Message& m, const MessageInfo& info, int depth, bool in_any) {
    if (!j.is_object()) {
      return Fail(std::string("expected an object for ") + info.desc->full_name() + ", got " + TypeName(j));
    }
    std::vector<bool> seen(info.count);
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      if (in_any && key == "@type") continue;
      const FieldInfo* f = info.Find(key);
      if (f == nullptr) {
        if (o_.ignore_unknown_fields) continue;
        return Fail("unknown field \"" + key + "\" in " + info.desc->full_name());
      }
      const size_t index = static_cast<size_t>(f - info.begin());
      if (seen[index]) return Fail("field \"" + f->fd->name() + "\" given twice");
      seen[index] = true;
      Step step(*this, key);
      if (!Field(it.value(), m, *f, depth)) return false;
    }
    return true;
  }

  bool Field(const J& v, pb::Message& m, const FieldInfo& f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    if (f.is_map) {
      if (v.is_null()) return true;
      if (!v.is_object()) return Fail(std::string("expected an object, got ") + TypeName(v));
      const MessageInfo& entry = json_fields::SubInfo(f);
      for (auto it = v.begin(); it != v.end(); ++it) {
        Step step(*this, it.key());
        pb::Message* e = r->AddMessage(&m, f.fd);
        if (!MapKey(it.key(), *e, entry.fields[0])) return false;
        if (!Singular(it.value(), *e, entry.fields[1], depth, false)) return false;
      }
      return true;
    }
    if (f.repeated) {
      if (v.is_null()) return true;
      if (!v.is_array()) return Fail(std::string("expected an array, got ") + TypeName(v));
      for (size_t i = 0; i < v.size(); ++i) {
        Step step(*this, i);
        if (!Singular(v[i], m, f, depth, false)) return false;
      }
      return true;
    }
    return Singular(v, m, f, depth, true);
  }

  // One value of a field: the field itself, or one element of a list or map.
  bool Singular(const J& v, pb::Message& m, const FieldInfo& f, int depth, bool null_is_unset) {
    const pb::Reflection* r = m.GetReflection();
    if (f.cpp == CppType::CPPTYPE_MESSAGE) {
      if (v.is_null() && f.sub_wkt != WellKnown::Value) {
        if (null_is_unset) return true;
        return Fail("null is not a value here");
      }
      pb::Message* sub = f.repeated ? r->AddMessage(&m, f.fd) : r->MutableMessage(&m, f.fd);
      return MessageValue(v, *sub, json_fields::SubInfo(f), depth + 1);
    }
    if (v.is_null()) {
      if (f.null_enum) {
        Scalar s;
        Store(m, f, s);
        return true;
      }
      if (null_is_unset) return true;
      return Fail("null is not a value here");
    }
    Scalar s;
    if (!ScalarValue(v, f, s)) return false;
    Store(m, f, s);
    return true;
  }

  bool ScalarValue(const J& v, const FieldInfo& f, Scalar& out) {
    Number n;
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32:
      case CppType::CPPTYPE_INT64:
      case CppType::CPPTYPE_UINT32:
      case CppType::CPPTYPE_UINT64:
        if (!NumberFromJson(v, n) && !(v.is_string() && NumberFromText(v.get_ref<const std::string&>(), n))) {
          return Fail(std::string("expected a whole number, got ") + Quoted(v));
        }
        return Integer(n, f, out);
      case CppType::CPPTYPE_DOUBLE:
      case CppType::CPPTYPE_FLOAT: {
        if (NumberFromJson(v, n)) return Floating(AsDouble(n), f, out);
        if (v.is_string()) {
          const std::string& s = v.get_ref<const std::string&>();
          if (s == "NaN") return Floating(std::numeric_limits<double>::quiet_NaN(), f, out);
          if (s == "Infinity") return Floating(std::numeric_limits<double>::infinity(), f, out);
          if (s == "-Infinity") return Floating(-std::numeric_limits<double>::infinity(), f, out);
          if (NumberFromText(s, n)) return Floating(AsDouble(n), f, out);
        }
        return Fail(std::string("expected a number, got ") + Quoted(v));
      }
      case CppType::CPPTYPE_BOOL:
        if (!v.is_boolean()) return Fail(std::string("expected true or false, got ") + TypeName(v));
        out.b = v.get<bool>();
        return true;
      case CppType::CPPTYPE_STRING:
        if (!v.is_string()) return Fail(std::string("expected a string, got ") + TypeName(v));
        if (f.bytes) return Bytes(v, out);
        out.s = v.get<std::string>();
        return true;
      case CppType::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* ed = f.fd->enum_type();
        if (v.is_string()) {
          const std::string& name = v.get_ref<const std::string&>();
          const pb::EnumValueDescriptor* ev = ed->FindValueByName(name);
          if (ev == nullptr) return Fail("\"" + name + "\" is not a value of " + ed->full_name());
          out.e = ev->number();
          return true;
        }
        // Enumerations are open: any number is kept, declared or not.
        if (!NumberFromJson(v, n)) {
          return Fail("expected a value name or number of " + ed->full_name() + ", got " + TypeName(v));
        }
        return Integer(n, f, out);
      }
      case CppType::CPPTYPE_MESSAGE: break;
    }
    return Fail("unsupported field type");
  }

  static std::string Quoted(const J& v) {
    if (v.is_string()) return "the string " + v.dump();
    return TypeName(v);
  }

  bool MapKey(const std::string& key, pb::Message& entry, const FieldInfo& f) {
    Scalar s;
    Number n;
    switch (f.cpp) {
      case CppType::CPPTYPE_STRING: s.s = key; break;
      case CppType::CPPTYPE_BOOL:
        if (key != "true" && key != "false") return Fail("map key must be true or false");
        s.b = key == "true";
        break;
      default:
        if (!NumberFromText(key, n)) return Fail("map key is not a number");
        if (!Integer(n, f, s)) return false;
    }
    Store(entry, f, s);
    return true;
  }

  // --- well-known types

  bool WellKnownValue(const J& j, pb::Message& m, const MessageInfo& info, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (info.wkt) {
      case WellKnown::Timestamp:
      case WellKnown::Duration: {
        if (!j.is_string())
          return Fail(std::string("expected a string for ") + info.desc->full_name() + ", got " + TypeName(j));
        int64_t seconds = 0;
        int32_t nanos = 0;
        const std::string& s = j.get_ref<const std::string&>();
        const bool ok = info.wkt == WellKnown::Timestamp ? json_time::ParseTimestamp(s, seconds, nanos)
                                                         : json_time::ParseDuration(s, seconds, nanos);
        if (!ok) return Fail("invalid " + info.desc->full_name() + " \"" + s + "\"");
        r->SetInt64(&m, info.fields[0].fd, seconds);
        r->SetInt32(&m, info.fields[1].fd, nanos);
        return true;
      }
      case WellKnown::FieldMask: {
        if (!j.is_string())
          return Fail(std::string("expected a string for google.protobuf.FieldMask, got ") + TypeName(j));
        const std::string& s = j.get_ref<const std::string&>();
        size_t start = 0;
        while (!s.empty() && start <= s.size()) {
          size_t end = s.find(',', start);
          if (end == std::string::npos) end = s.size();
          std::string path;
          for (char c : std::string_view(s).substr(start, end - start)) {
            if (c >= 'A' && c <= 'Z') {
              path.push_back('_');
              path.push_back(static_cast<char>(c - 'A' + 'a'));
            } else {
              path.push_back(c);
            }
          }
          r->AddString(&m, info.fields[0].fd, std::move(path));
          start = end + 1;
        }
        return true;
      }
      case WellKnown::Wrapper: {
        if (j.is_null()) return Fail("null is not a value here");
        Scalar s;
        if (!ScalarValue(j, info.fields[0], s)) return false;
        Store(m, info.fields[0], s);
        return true;
      }
      case WellKnown::Struct: {
        if (!j.is_object())
          return Fail(std::string("expected an object for google.protobuf.Struct, got ") + TypeName(j));
        const MessageInfo& entry = json_fields::SubInfo(info.fields[0]);
        for (auto it = j.begin(); it != j.end(); ++it) {
          Step step(*this, it.key());
          pb::Message* e = r->AddMessage(&m, info.fields[0].fd);
          e->GetReflection()->SetString(e, entry.fields[0].fd, it.key());
          pb::Message* value = e->GetReflection()->MutableMessage(e, entry.fields[1].fd);
          if (!MessageValue(it.value(), *value, json_fields::SubInfo(entry.fields[1]), depth + 1)) return false;
        }
        return true;
      }
      case WellKnown::ListValue: {
        if (!j.is_array())
          return Fail(std::string("expected an array for google.protobuf.ListValue, got ") + TypeName(j));
        const FieldInfo& values = info.fields[0];
        for (size_t i = 0; i < j.size(); ++i) {
          Step step(*this, i);
          pb::Message* e = r->AddMessage(&m, values.fd);
          if (!MessageValue(j[i], *e, json_fields::SubInfo(values), depth + 1)) return false;
        }
        return true;
      }
      case WellKnown::Value: return Value(j, m, info, depth);
      case WellKnown::Any: return Any(j, m, info, depth);
      case WellKnown::None: break;
    }
    return Object(j, m, info, depth, false);
  }

  bool Value(const J& j, pb::Message& m, const MessageInfo& info, int depth) {
    const pb::Reflection* r = m.GetReflection();
    const pb::Descriptor* d = info.desc;
    switch (j.type()) {
      case J::value_t::null: r->SetEnumValue(&m, d->FindFieldByNumber(1), 0); return true;
      case J::value_t::number_integer:
      case J::value_t::number_unsigned:
      case J::value_t::number_float: {
        Number n;
        NumberFromJson(j, n);
        r->SetDouble(&m, d->FindFieldByNumber(2), AsDouble(n));
        return true;
      }
      case J::value_t::string: r->SetString(&m, d->FindFieldByNumber(3), j.get<std::string>()); return true;
      case J::value_t::boolean: r->SetBool(&m, d->FindFieldByNumber(4), j.get<bool>()); return true;
      case J::value_t::object: {
        const pb::FieldDescriptor* fd = d->FindFieldByNumber(5);
        return MessageValue(j, *r->MutableMessage(&m, fd), json_fields::InfoFor(fd->message_type()), depth + 1);
      }
      case J::value_t::array: {
        const pb::FieldDescriptor* fd = d->FindFieldByNumber(6);
        return MessageValue(j, *r->MutableMessage(&m, fd), json_fields::InfoFor(fd->message_type()), depth + 1);
      }
      default: return Fail("unsupported JSON value");
    }
  }

  bool Any(const J& j, pb::Message& m, const MessageInfo& info, int depth) {
    if (!j.is_object()) return Fail(std::string("expected an object for google.protobuf.Any, got ") + TypeName(j));
    if (j.empty()) return true;
    auto type = j.find("@type");
    if (type == j.end() || !type->is_string()) return Fail("google.protobuf.Any needs \"@type\" as a string");
    const std::string& url = type->get_ref<const std::string&>();
    const std::string name = url.substr(url.rfind('/') + 1);
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* prototype = d ? pb::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
    if (prototype == nullptr) return Fail("google.protobuf.Any of unknown type \"" + url + "\"");
    std::unique_ptr<pb::Message> inner(prototype->New());
    const MessageInfo& inner_info = json_fields::InfoFor(d);
    if (inner_info.wkt != WellKnown::None) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() != "@type" && it.key() != "value" && !o_.ignore_unknown_fields) {
          return Fail("unknown field \"" + it.key() + "\" in google.protobuf.Any");
        }
      }
      auto value = j.find("value");
      if (value == j.end()) return Fail("google.protobuf.Any of type \"" + url + "\" needs \"value\"");
      Step step(*this, "value");
      if (!MessageValue(*value, *inner, inner_info, depth + 1)) return false;
    } else if (!Object(j, *inner, inner_info, depth + 1, true)) {
      return false;
    }
    const pb::Reflection* r = m.GetReflection();
    r->SetString(&m, info.fields[0].fd, url);
    r->SetString(&m, info.fields[1].fd, inner->SerializeAsString());
    return true;
  }

  const JsonReadOptions& o_;
};

// The record form: field names matched without regard to case, strict JSON types.
class RecordReader : public PathReader {
 public:
  bool Object(const J& j, pb::Message& m, const MessageInfo& info, int depth) {
    if (depth > kMaxDepth) return Fail(kTooDeep);
    if (!j.is_object()) {
      return Fail(std::string("expected an object for ") + info.desc->full_name() + ", got " + TypeName(j));
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      const FieldInfo* f = info.FindFolded(it.key());
      if (f == nullptr) continue;
      Step step(*this, it.key());
      if (!Field(it.value(), m, *f, depth)) return false;
    }
    return true;
  }

 private:
  bool Field(const J& v, pb::Message& m, const FieldInfo& f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    if (v.is_null()) {
      // null sets a list, map or message to nothing and leaves a plain value as it is.
      if (f.repeated || f.cpp == CppType::CPPTYPE_MESSAGE) r->ClearField(&m, f.fd);
      return true;
    }
    if (f.is_map) {
      if (!v.is_object()) return Fail(std::string("expected an object, got ") + TypeName(v));
      const MessageInfo& entry = json_fields::SubInfo(f);
      for (auto it = v.begin(); it != v.end(); ++it) {
        Step step(*this, it.key());
        pb::Message* e = r->AddMessage(&m, f.fd);
        if (!MapKey(it.key(), *e, entry.fields[0])) return false;
        if (!Singular(it.value(), *e, entry.fields[1], depth)) return false;
      }
      return true;
    }
    if (f.repeated) {
      if (!v.is_array()) return Fail(std::string("expected an array, got ") + TypeName(v));
      r->ClearField(&m, f.fd);  // a list given again replaces the earlier one
      for (size_t i = 0; i < v.size(); ++i) {
        Step step(*this, i);
        if (!Singular(v[i], m, f, depth)) return false;
      }
      return true;
    }
    return Singular(v, m, f, depth);
  }

  bool Singular(const J& v, pb::Message& m, const FieldInfo& f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    if (f.cpp == CppType::CPPTYPE_MESSAGE) {
      // An element of a list or map cannot be "no message".
      if (v.is_null()) return Fail("null is not a value here");
      pb::Message* sub = f.repeated ? r->AddMessage(&m, f.fd) : r->MutableMessage(&m, f.fd);
      return Object(v, *sub, json_fields::SubInfo(f), depth + 1);
    }
    Scalar s;
    if (!v.is_null() && !ScalarValue(v, f, s)) return false;
    Store(m, f, s);
    return true;
  }

  bool ScalarValue(const J& v, const FieldInfo& f, Scalar& out) {
    Number n;
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32:
      case CppType::CPPTYPE_INT64:
      case CppType::CPPTYPE_UINT32:
      case CppType::CPPTYPE_UINT64:
      case CppType::CPPTYPE_ENUM:
        if (!v.is_number_integer()) return Fail(std::string("expected a whole number, got ") + TypeName(v));
        NumberFromJson(v, n);
        return Integer(n, f, out);
      case CppType::CPPTYPE_DOUBLE:
      case CppType::CPPTYPE_FLOAT:
        if (!NumberFromJson(v, n)) return Fail(std::string("expected a number, got ") + TypeName(v));
        return Floating(AsDouble(n), f, out);
      case CppType::CPPTYPE_BOOL:
        if (!v.is_boolean()) return Fail(std::string("expected true or false, got ") + TypeName(v));
        out.b = v.get<bool>();
        return true;
      case CppType::CPPTYPE_STRING:
        if (!v.is_string()) return Fail(std::string("expected a string, got ") + TypeName(v));
        if (f.bytes) return Bytes(v, out);
        out.s = v.get<std::string>();
        return true;
      case CppType::CPPTYPE_MESSAGE: break;
    }
    return Fail("unsupported field type");
  }

  bool MapKey(const std::string& key, pb::Message& entry, const FieldInfo& f) {
    Scalar s;
    Number n;
    switch (f.cpp) {
      case CppType::CPPTYPE_STRING: s.s = key; break;
      case CppType::CPPTYPE_BOOL:
        if (key != "true" && key != "false") return Fail("map key must be true or false");
        s.b = key == "true";
        break;
      default:
        if (!NumberFromText(key, n) || n.kind == Number::kFloat) return Fail("map key is not a whole number");
        if (!Integer(n, f, s)) return false;
    }
    Store(entry, f, s);
    return true;
  }
};

// What of a text read into a message of msg's type the reading uses.
Shape MessageShape(const pb::Message& msg) {
  const MessageInfo& info = json_fields::InfoFor(msg.GetDescriptor());
  if (info.wkt != WellKnown::None) return {};
  return {Keep::kFields, &info, false};
}

std::expected<void, std::string> ReadParsed(const J& j, pb::Message& msg, const JsonReadOptions& options) {
  ProtoReader reader(options);
  if (!reader.MessageValue(j, msg, json_fields::InfoFor(msg.GetDescriptor()), 0)) {
    return std::unexpected(std::move(reader.error));
  }
  return {};
}

}  // namespace

result::Kept<void, std::string> ReadJson(std::string_view text, pb::Message& msg, const JsonReadOptions& options) {
  msg.Clear();
  auto j = Parse(text, MessageShape(msg), options.ignore_unknown_fields);
  if (!j) return std::unexpected(std::move(j.error()));
  return ReadParsed(*j, msg, options);
}

result::Kept<void, std::string> ReadRestBody(std::string_view body, pb::Message& msg) {
  msg.Clear();
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  // Like a streaming decoder, read the first JSON value and leave whatever follows it.
  const json_text::FirstValue first = json_text::ScanFirstValue(body, start, kMaxJsonNesting);
  if (first.too_deep) return std::unexpected(std::string(kTooDeep));
  if (first.end != std::string_view::npos) body = body.substr(0, first.end);
  auto j = Parse(body, MessageShape(msg), true, true);
  if (!j) return std::unexpected(std::move(j.error()));
  if (!j->is_object()) return std::unexpected(std::string("the body must be a JSON object, not ") + TypeName(*j));
  return ReadParsed(*j, msg, JsonReadOptions{.ignore_unknown_fields = true});
}

result::Kept<void, std::string> ReadRecordJson(std::string_view text, pb::Message& msg) {
  msg.Clear();
  auto j = Parse(text);
  if (!j) return std::unexpected(std::move(j.error()));
  if (j->is_null()) return {};
  RecordReader reader;
  if (!reader.Object(*j, msg, json_fields::InfoFor(msg.GetDescriptor()), 0)) {
    return std::unexpected(std::move(reader.error));
  }
  return {};
}

}  // namespace model
