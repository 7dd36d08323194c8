#include "model/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/pkg/text/text.h"
#include "model/json_fields.h"
#include "model/json_time.h"

namespace model {

namespace pb = google::protobuf;
using json_fields::FieldInfo;
using json_fields::MessageInfo;
using json_fields::WellKnown;

namespace {

using CppType = pb::FieldDescriptor::CppType;
using namespace std::string_view_literals;

void AppendBase64(std::string& out, std::string_view s) {
  out.push_back('"');
  text::AppendBase64(out, s);
  out.push_back('"');
}

// Appends key, then text (in quotes when quoted), growing the string once for both: most
// members are a key and a short value, and each append has its own size check and call.
void Put(std::string& out, std::string_view key, std::string_view text, bool quoted = false) {
  const std::size_t at = out.size();
  const std::size_t n = key.size() + text.size() + (quoted ? 2 : 0);
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    // An empty view may hold a null pointer, which memcpy must not be given even for no bytes.
    char* w = p + at;
    if (!key.empty()) std::memcpy(w, key.data(), key.size());
    w += key.size();
    if (quoted) *w++ = '"';
    if (!text.empty()) std::memcpy(w, text.data(), text.size());
    w += text.size();
    if (quoted) *w = '"';
    return at + n;
  });
}

template <typename T>
void AppendInt(std::string& out, T v, bool quoted, std::string_view key = {}) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Put(out, key, std::string_view(buf, r.ptr - buf), quoted);
}

// Numbers as JavaScript would print them: the shortest text that reads back to the same
// value, in plain notation between 1e-6 and 1e21 and with an exponent outside.
template <typename T>
void AppendFloat(std::string& out, T v) {
  char buf[64];
  const T a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < T(1e-6) || a >= T(1e21))) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7", as JavaScript writes it
    char* e = std::find(buf, r.ptr, 'e');
    if (e + 2 < r.ptr && e[2] == '0') {
      char* digits = e + 2;
      char* first = digits;
      while (first + 1 < r.ptr && *first == '0') ++first;
      r.ptr = std::copy(first, r.ptr, digits);
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

class Writer {
 public:
  Writer(std::string& out, const JsonWriteOptions& o)
      : out_(out),
        o_(o),
        key_(o.json_names ? &FieldInfo::json_key : &FieldInfo::proto_key),
        texts_{.html_safe = o.html_safe} {}

  bool Top(const pb::Message& m) { return Message(m, json_fields::InfoFor(m.GetDescriptor())); }

  std::string error;

 private:
  bool Fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // The field's key, after a comma unless it is the object's first member.
  std::string_view KeyText(const FieldInfo& f, bool& first) {
    const std::string_view key = std::string_view(f.*key_).substr(first ? 1 : 0);
    first = false;
    return key;
  }
  void Key(const FieldInfo& f, bool& first) { out_.append(KeyText(f, first)); }

  // A message in its own form: a well-known type's special form, or an object of fields.
  bool Message(const pb::Message& m, const MessageInfo& info) {
    if (o_.well_known_types && info.wkt != WellKnown::None) return WellKnownValue(m, info);
    out_.push_back('{');
    bool first = true;
    if (!Fields(m, info, first)) return false;
    out_.push_back('}');
    return true;
  }

  bool Fields(const pb::Message& m, const MessageInfo& info, bool& first) {
    const pb::Reflection* r = m.GetReflection();
    for (const FieldInfo& f : info) {
      const pb::FieldDescriptor* fd = f.fd;
      if (f.repeated) {
        const int n = r->FieldSize(m, fd);
        if (n == 0 && !o_.emit_defaults) continue;
        Key(f, first);
        if (!(f.is_map ? Map(m, f, n) : List(m, f, n))) return false;
        continue;
      }
      if (f.presence) {
        if (!r->HasField(m, fd)) {
          // A member of a oneof that is not set says nothing, even when defaults are written.
          if (o_.emit_defaults && f.cpp == CppType::CPPTYPE_MESSAGE && fd->real_containing_oneof() == nullptr) {
            Key(f, first);
            out_.append("null"sv);
          }
          continue;
        }
      } else if (!o_.emit_defaults && IsZero(m, r, f)) {
        continue;
      }
      if (!Singular(m, r, f, KeyText(f, first))) return false;
    }
    return true;
  }

  void Comma(bool& first) {
    if (!first) out_.push_back(',');
    first = false;
  }

  static bool IsZero(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32: return r->GetInt32(m, f.fd) == 0;
      case CppType::CPPTYPE_INT64: return r->GetInt64(m, f.fd) == 0;
      case CppType::CPPTYPE_UINT32: return r->GetUInt32(m, f.fd) == 0;
      case CppType::CPPTYPE_UINT64: return r->GetUInt64(m, f.fd) == 0;
      case CppType::CPPTYPE_DOUBLE: return r->GetDouble(m, f.fd) == 0;
      case CppType::CPPTYPE_FLOAT: return r->GetFloat(m, f.fd) == 0;
      case CppType::CPPTYPE_BOOL: return !r->GetBool(m, f.fd);
      case CppType::CPPTYPE_ENUM: return r->GetEnumValue(m, f.fd) == 0;
      case CppType::CPPTYPE_STRING: {
        std::string scratch;
        return r->GetStringReference(m, f.fd, &scratch).empty();
      }
      case CppType::CPPTYPE_MESSAGE: return !r->HasField(m, f.fd);
    }
    return false;
  }

  // The value of a singular field, after key (a member's, or nothing).
  bool Singular(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, std::string_view key = {}) {
    const pb::FieldDescriptor* fd = f.fd;
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32: AppendInt(out_, r->GetInt32(m, fd), false, key); return true;
      case CppType::CPPTYPE_UINT32: AppendInt(out_, r->GetUInt32(m, fd), false, key); return true;
      case CppType::CPPTYPE_INT64: AppendInt(out_, r->GetInt64(m, fd), o_.int64_as_strings, key); return true;
      case CppType::CPPTYPE_UINT64: AppendInt(out_, r->GetUInt64(m, fd), o_.int64_as_strings, key); return true;
      case CppType::CPPTYPE_DOUBLE: out_.append(key); return Double(r->GetDouble(m, fd));
      case CppType::CPPTYPE_FLOAT: out_.append(key); return Float(r->GetFloat(m, fd));
      case CppType::CPPTYPE_BOOL: Put(out_, key, r->GetBool(m, fd) ? "true"sv : "false"sv); return true;
      case CppType::CPPTYPE_ENUM: Enum(f, r->GetEnumValue(m, fd), key); return true;
      case CppType::CPPTYPE_STRING: {
        std::string scratch;
        Text(f, r->GetStringReference(m, fd, &scratch), key);
        return true;
      }
      case CppType::CPPTYPE_MESSAGE: out_.append(key); return SubMessage(r->GetMessage(m, fd), f);
    }
    return true;
  }

  bool Element(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, int i) {
    const pb::FieldDescriptor* fd = f.fd;
    switch (f.cpp) {
      case CppType::CPPTYPE_INT32: AppendInt(out_, r->GetRepeatedInt32(m, fd, i), false); return true;
      case CppType::CPPTYPE_UINT32: AppendInt(out_, r->GetRepeatedUInt32(m, fd, i), false); return true;
      case CppType::CPPTYPE_INT64: AppendInt(out_, r->GetRepeatedInt64(m, fd, i), o_.int64_as_strings); return true;
      case CppType::CPPTYPE_UINT64: AppendInt(out_, r->GetRepeatedUInt64(m, fd, i), o_.int64_as_strings); return true;
      case CppType::CPPTYPE_DOUBLE: return Double(r->GetRepeatedDouble(m, fd, i));
      case CppType::CPPTYPE_FLOAT: return Float(r->GetRepeatedFloat(m, fd, i));
      case CppType::CPPTYPE_BOOL: out_.append(r->GetRepeatedBool(m, fd, i) ? "true"sv : "false"sv); return true;
      case CppType::CPPTYPE_ENUM: Enum(f, r->GetRepeatedEnumValue(m, fd, i)); return true;
      case CppType::CPPTYPE_STRING: {
        std::string scratch;
        Text(f, r->GetRepeatedStringReference(m, fd, i, &scratch));
        return true;
      }
      case CppType::CPPTYPE_MESSAGE: return SubMessage(r->GetRepeatedMessage(m, fd, i), f);
    }
    return true;
  }

  bool SubMessage(const pb::Message& sub, const FieldInfo& f) {
    if (o_.well_known_types) {
      switch (f.sub_wkt) {
        case WellKnown::Timestamp: return Timestamp(sub);
        case WellKnown::None: break;
        default: return WellKnownValue(sub, json_fields::SubInfo(f));
      }
    }
    return Message(sub, json_fields::SubInfo(f));
  }

  bool List(const pb::Message& m, const FieldInfo& f, int n) {
    const pb::Reflection* r = m.GetReflection();
    out_.push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i != 0) out_.push_back(',');
      if (!Element(m, r, f, i)) return false;
    }
    out_.push_back(']');
    return true;
  }

  // Map entries in the order of their keys, so the same map always gives the same text.
  bool Map(const pb::Message& m, const FieldInfo& f, int n) {
    const pb::Reflection* r = m.GetReflection();
    const MessageInfo& entry = json_fields::SubInfo(f);
    const FieldInfo& key = entry.fields[0];
    const FieldInfo& value = entry.fields[1];
    std::vector<const pb::Message*> entries(n);
    for (int i = 0; i < n; ++i) entries[i] = &r->GetRepeatedMessage(m, f.fd, i);
    if (n > 1) {
      const pb::Reflection* er = entries[0]->GetReflection();
      const pb::FieldDescriptor* kd = key.fd;
      std::sort(entries.begin(), entries.end(), [&](const pb::Message* a, const pb::Message* b) {
        switch (key.cpp) {
          case CppType::CPPTYPE_STRING: return er->GetString(*a, kd) < er->GetString(*b, kd);
          case CppType::CPPTYPE_INT32: return er->GetInt32(*a, kd) < er->GetInt32(*b, kd);
          case CppType::CPPTYPE_INT64: return er->GetInt64(*a, kd) < er->GetInt64(*b, kd);
          case CppType::CPPTYPE_UINT32: return er->GetUInt32(*a, kd) < er->GetUInt32(*b, kd);
          case CppType::CPPTYPE_UINT64: return er->GetUInt64(*a, kd) < er->GetUInt64(*b, kd);
          case CppType::CPPTYPE_BOOL: return er->GetBool(*a, kd) < er->GetBool(*b, kd);
          default: return false;
        }
      });
    }
    out_.push_back('{');
    bool first = true;
    for (const pb::Message* e : entries) {
      const pb::Reflection* er = e->GetReflection();
      Comma(first);
      switch (key.cpp) {
        case CppType::CPPTYPE_STRING: text::AppendJsonQuoted(out_, er->GetString(*e, key.fd), texts_); break;
        case CppType::CPPTYPE_INT32: AppendInt(out_, er->GetInt32(*e, key.fd), true); break;
        case CppType::CPPTYPE_INT64: AppendInt(out_, er->GetInt64(*e, key.fd), true); break;
        case CppType::CPPTYPE_UINT32: AppendInt(out_, er->GetUInt32(*e, key.fd), true); break;
        case CppType::CPPTYPE_UINT64: AppendInt(out_, er->GetUInt64(*e, key.fd), true); break;
        case CppType::CPPTYPE_BOOL: out_.append(er->GetBool(*e, key.fd) ? "\"true\"" : "\"false\""); break;
        default: return Fail("map key of unsupported type in " + f.fd->full_name());
      }
      out_.push_back(':');
      // A map's message value is never absent: an entry without one holds the empty message.
      if (!Singular(*e, er, value)) return false;
    }
    out_.push_back('}');
    return true;
  }

  void Enum(const FieldInfo& f, int v, std::string_view key = {}) {
    if (o_.enums_as_numbers) return AppendInt(out_, v, false, key);
    if (f.null_enum) return Put(out_, key, "null"sv);
    // Enumerations are open: an undeclared number is kept and written as a number.
    const pb::EnumValueDescriptor* ev = f.fd->enum_type()->FindValueByNumber(v);
    if (ev == nullptr) return AppendInt(out_, v, false, key);
    Put(out_, key, ev->name(), true);
  }

  void Text(const FieldInfo& f, const std::string& s, std::string_view key = {}) {
    if (!f.bytes && text::JsonPlain(s, texts_)) return Put(out_, key, s, true);
    out_.append(key);
    if (f.bytes) {
      AppendBase64(out_, s);
    } else {
      text::AppendJsonQuoted(out_, s, texts_);
    }
  }

  bool Double(double v) {
    if (std::isfinite(v)) {
      AppendFloat(out_, v);
      return true;
    }
    return NonFinite(v);
  }

  bool Float(float v) {
    if (std::isfinite(v)) {
      AppendFloat(out_, v);
      return true;
    }
    return NonFinite(v);
  }

  bool NonFinite(double v) {
    // JSON has no such numbers; protobuf JSON spells them as texts, the record form cannot.
    if (!o_.well_known_types) {
      return Fail(std::isnan(v) ? "unsupported value: NaN" : "unsupported value: infinity");
    }
    out_.append(std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return true;
  }

  // --- well-known types in their protobuf JSON forms

  bool WellKnownValue(const pb::Message& m, const MessageInfo& info) {
    switch (info.wkt) {
      case WellKnown::Timestamp: return Timestamp(m);
      case WellKnown::Duration: return Duration(m);
      case WellKnown::Any: return Any(m, info);
      case WellKnown::Struct: return Struct(m, info);
      case WellKnown::Value: return Value(m, info);
      case WellKnown::ListValue: return ListValue(m, info);
      case WellKnown::FieldMask: return FieldMask(m, info);
      case WellKnown::Wrapper: return Singular(m, m.GetReflection(), info.fields[0]);
      case WellKnown::None: break;
    }
    return Message(m, info);
  }

  static void SecondsNanos(const pb::Message& m, int64_t& seconds, int32_t& nanos) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    seconds = r->GetInt64(m, d->field(0));
    nanos = r->GetInt32(m, d->field(1));
  }

  bool Timestamp(const pb::Message& m) {
    int64_t seconds;
    int32_t nanos;
    SecondsNanos(m, seconds, nanos);
    out_.push_back('"');
    if (!json_time::AppendTimestamp(out_, seconds, nanos)) {
      return Fail("timestamp out of range: " + std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    }
    out_.push_back('"');
    return true;
  }

  bool Duration(const pb::Message& m) {
    int64_t seconds;
    int32_t nanos;
    SecondsNanos(m, seconds, nanos);
    out_.push_back('"');
    if (!json_time::AppendDuration(out_, seconds, nanos)) {
      return Fail("duration out of range: " + std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    }
    out_.push_back('"');
    return true;
  }

  bool Any(const pb::Message& m, const MessageInfo& info) {
    const pb::Reflection* r = m.GetReflection();
    const std::string url = r->GetString(m, info.fields[0].fd);
    const std::string value = r->GetString(m, info.fields[1].fd);
    if (url.empty()) {
      if (!value.empty()) return Fail("Any without a type URL holds a value");
      out_.append("{}");
      return true;
    }
    const std::string_view name = std::string_view(url).substr(url.rfind('/') + 1);
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
    if (d == nullptr) return Fail("Any of unknown type \"" + url + "\"");
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    if (prototype == nullptr) return Fail("Any of unknown type \"" + url + "\"");
    std::unique_ptr<pb::Message> inner(prototype->New());
    if (!inner->ParseFromString(value)) return Fail("Any of type \"" + url + "\" holds a broken value");

    out_.append("{\"@type\":");
    text::AppendJsonQuoted(out_, url, texts_);
    const MessageInfo& inner_info = json_fields::InfoFor(d);
    if (inner_info.wkt != WellKnown::None) {
      out_.append(",\"value\":");
      if (!WellKnownValue(*inner, inner_info)) return false;
    } else {
      bool first = false;
      if (!Fields(*inner, inner_info, first)) return false;
    }
    out_.push_back('}');
    return true;
  }

  bool Struct(const pb::Message& m, const MessageInfo& info) {
    return Map(m, info.fields[0], m.GetReflection()->FieldSize(m, info.fields[0].fd));
  }

  bool Value(const pb::Message& m, const MessageInfo& info) {
    const pb::Reflection* r = m.GetReflection();
    for (const FieldInfo& f : info) {
      if (!r->HasField(m, f.fd)) continue;
      switch (f.fd->number()) {
        case 1: out_.append("null"); return true;
        case 2: {
          double v = r->GetDouble(m, f.fd);
          if (!std::isfinite(v)) return Fail("google.protobuf.Value cannot hold NaN or infinity");
          AppendFloat(out_, v);
          return true;
        }
        default: return Singular(m, r, f);
      }
    }
    return Fail("google.protobuf.Value with no kind set");
  }

  bool ListValue(const pb::Message& m, const MessageInfo& info) {
    return List(m, info.fields[0], m.GetReflection()->FieldSize(m, info.fields[0].fd));
  }

  bool FieldMask(const pb::Message& m, const MessageInfo& info) {
    const pb::Reflection* r = m.GetReflection();
    const int n = r->FieldSize(m, info.fields[0].fd);
    std::string joined;
    for (int i = 0; i < n; ++i) {
      if (i != 0) joined.push_back(',');
      bool upper = false;
      for (char c : r->GetRepeatedString(m, info.fields[0].fd, i)) {
        if (c == '_') {
          upper = true;
        } else {
          joined.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
          upper = false;
        }
      }
    }
    text::AppendJsonQuoted(out_, joined, texts_);
    return true;
  }

  std::string& out_;
  const JsonWriteOptions& o_;
  const std::string FieldInfo::*key_;
  const text::JsonEscapes texts_;  // how texts are escaped
};

}  // namespace

std::expected<void, std::string> AppendJson(std::string& out, const pb::Message& msg, const JsonWriteOptions& options) {
  Writer w(out, options);
  if (!w.Top(msg)) return std::unexpected(std::move(w.error));
  return {};
}

std::expected<std::string, std::string> WriteJson(const pb::Message& msg, const JsonWriteOptions& options) {
  std::string out;
  if (auto r = AppendJson(out, msg, options); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace model
