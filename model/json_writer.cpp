#include "model/json_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
        texts_{.html_safe = o.html_safe} {
    entries_.swap(SpareEntries());
    entries_.clear();
  }
  ~Writer() {
    // A list's entries are kept for the thread's next writer, but for those of a huge one.
    if (entries_.capacity() <= kSpareEntries) entries_.swap(SpareEntries());
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Top(const pb::Message& m) { return Message(m, json_fields::InfoFor(m.GetDescriptor())); }

  // m with the elements of its message lists that `tail` holds as their wire form after m's own,
  // each written from its bytes as Message writes the message they parse to. Whatever the bytes
  // hold that is written here otherwise (a map, a choice, a well-known type other than a time
  // stamp, a field twice) is parsed into a message first, so that the text is the same.
  bool TopWithTail(const pb::Message& m, std::string_view tail) {
    if (tail.empty()) return Top(m);
    factory_ = m.GetReflection()->GetMessageFactory();
    tail_end_ = tail.data() + tail.size();
    const MessageInfo& info = json_fields::InfoFor(m.GetDescriptor());
    tail_slots_.assign(2 * static_cast<std::size_t>(info.count), -1);
    entries_.clear();
    bool whole = Decode(tail, info, tail_slots_.data()) && !(o_.well_known_types && info.wkt != WellKnown::None);
    for (const Entry& e : entries_) {
      const FieldInfo& f = info.fields[e.field];
      if (!f.repeated || f.is_map || f.cpp != CppType::CPPTYPE_MESSAGE || e.wire != kLengthWire) whole = false;
    }
    if (!whole) {
      std::unique_ptr<pb::Message> merged(m.New());
      merged->CopyFrom(m);
      if (!merged->MergeFromString(std::string(tail))) return Fail("cannot read the reply's records back");
      return Top(*merged);
    }
    tail_ = &tail_slots_;
    out_.push_back('{');
    bool first = true;
    if (!Fields(m, info, first)) return false;
    out_.push_back('}');
    return true;
  }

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
    // The wire tail's entries by field: only the top message has them, not those inside it.
    const std::vector<int>* tail = std::exchange(tail_, nullptr);
    for (const FieldInfo& f : info) {
      const pb::FieldDescriptor* fd = f.fd;
      if (f.repeated) {
        const int n = r->FieldSize(m, fd);
        const int from_tail = tail != nullptr ? (*tail)[2 * static_cast<std::size_t>(&f - info.begin())] : -1;
        if (n == 0 && from_tail < 0 && !o_.emit_defaults) continue;
        Key(f, first);
        if (!(f.is_map ? Map(m, f, n) : List(m, f, n, from_tail))) return false;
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

  // The list's own n elements, then those of the wire tail from its entry `from_tail` on.
  bool List(const pb::Message& m, const FieldInfo& f, int n, int from_tail = -1) {
    const pb::Reflection* r = m.GetReflection();
    out_.push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i != 0) out_.push_back(',');
      if (!Element(m, r, f, i)) return false;
    }
    bool first = n == 0;
    const FlatPlan* flat = from_tail >= 0 && f.cpp == CppType::CPPTYPE_MESSAGE && f.sub_wkt == WellKnown::None
                               ? FlatPlanFor(json_fields::SubInfo(f))
                               : nullptr;
    for (int e = from_tail; e >= 0; e = entries_[e].next) {
      Comma(first);
      if (flat != nullptr && FlatRecord(entries_[e].s, *flat)) continue;
      if (!WireRecord(entries_[e].s, f)) return false;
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

  void Text(const FieldInfo& f, std::string_view s, std::string_view key = {}) {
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

  // --- messages from their wire form

  static constexpr int kVarintWire = 0, kFixed64Wire = 1, kLengthWire = 2, kFixed32Wire = 5;

  // One field's value in the bytes: a number (varint or fixed) or a length-delimited payload.
  // `next` is the field's next entry, in the order of the bytes.
  struct Entry {
    int field = 0;
    int wire = 0;
    std::uint64_t v = 0;
    std::string_view s;
    int next = -1;
  };

  static bool ReadVarint(const char*& p, const char* end, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p != end; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }

  // One value of the wire type: a number into v, a length-delimited payload into s.
  static bool ReadValue(const char*& p, const char* end, int wire, std::uint64_t& v, std::string_view& s) {
    switch (wire) {
      case kVarintWire: return ReadVarint(p, end, v);
      case kFixed64Wire:
      case kFixed32Wire: {
        const std::size_t n = wire == kFixed64Wire ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < n) return false;
        v = 0;
        std::memcpy(&v, p, n);  // little-endian, as the wire form is
        p += n;
        return true;
      }
      case kLengthWire: {
        std::uint64_t n = 0;
        if (!ReadVarint(p, end, n) || n > static_cast<std::uint64_t>(end - p)) return false;
        s = std::string_view(p, n);
        p += n;
        return true;
      }
      default: return false;
    }
  }

  static constexpr std::size_t kSpareEntries = 1 << 14;
  // The room for entries that the thread's last writer left: a writer's first list would
  // otherwise grow its own from nothing.
  static std::vector<Entry>& SpareEntries() {
    thread_local std::vector<Entry> spare;
    return spare;
  }

  // The entries of one message's bytes, appended to entries_; slots[2i] and slots[2i+1] are
  // the first and last entry of field i. False for bytes this writer does not write itself: an
  // unknown field, a field of a choice or a map, a singular message twice, or broken bytes.
  bool Decode(std::string_view bytes, const MessageInfo& info, int* slots) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    int hint = 0;
    while (p != end) {
      std::uint64_t tag = 0;
      if (!ReadVarint(p, end, tag)) return false;
      Entry e;
      e.wire = static_cast<int>(tag & 7);
      const auto number = static_cast<int>(tag >> 3);
      // The fields mostly come in their declared order.
      if (hint < info.count && info.fields[hint].fd->number() == number) {
        e.field = hint;
      } else {
        const pb::FieldDescriptor* fd = info.desc->FindFieldByNumber(number);
        if (fd == nullptr) return false;
        e.field = fd->index();
      }
      hint = e.field + 1;
      if (!ReadValue(p, end, e.wire, e.v, e.s)) return false;
      const FieldInfo& f = info.fields[e.field];
      if (f.is_map || f.fd->real_containing_oneof() != nullptr) return false;
      int& first = slots[2 * static_cast<std::size_t>(e.field)];
      int& last = slots[2 * static_cast<std::size_t>(e.field) + 1];
      if (last >= 0 && !f.repeated && f.cpp == CppType::CPPTYPE_MESSAGE) return false;  // merged by the parser
      const int at = static_cast<int>(entries_.size());
      entries_.push_back(e);
      if (last >= 0)
        entries_[last].next = at;
      else
        first = at;
      last = at;
    }
    return true;
  }

  // One element of a message list from its bytes; what Decode leaves to the parser is parsed.
  bool WireRecord(std::string_view bytes, const FieldInfo& f) {
    const std::size_t at = out_.size();
    if (WireSub(bytes, f)) return true;
    if (!unwritten_) return false;
    unwritten_ = false;
    out_.resize(at);
    const pb::Message* prototype = factory_->GetPrototype(f.fd->message_type());
    std::unique_ptr<pb::Message> m(prototype->New());
    if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      return Fail("cannot read back a record of " + f.fd->full_name());
    return SubMessage(*m, f);
  }

  // A message field's value from its bytes, as SubMessage writes it.
  bool WireSub(std::string_view bytes, const FieldInfo& f) {
    const MessageInfo& info = json_fields::SubInfo(f);
    if (o_.well_known_types && info.wkt != WellKnown::None) {
      if (info.wkt == WellKnown::Timestamp) return WireTimestamp(bytes);
      return Unwritten();
    }
    return WireMessage(bytes, info);
  }

  bool Unwritten() {
    unwritten_ = true;
    return false;
  }

  bool WireTimestamp(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    while (p != end) {
      std::uint64_t tag = 0, v = 0;
      if (!ReadVarint(p, end, tag) || (tag != 010 && tag != 020) || !ReadVarint(p, end, v)) return Unwritten();
      if (tag == 010)
        seconds = static_cast<std::int64_t>(v);
      else
        nanos = static_cast<std::int32_t>(v);
    }
    out_.push_back('"');
    if (!json_time::AppendTimestamp(out_, seconds, nanos)) {
      return Fail("timestamp out of range: " + std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    }
    out_.push_back('"');
    return true;
  }

  // An object of the message's fields, in Fields' order and forms, from its bytes.
  bool WireMessage(std::string_view bytes, const MessageInfo& info) {
    // The slots of every record come from one stack, not an allocation a record; nested
    // messages below may move it, so it is indexed afresh each time.
    const std::size_t base = entries_.size();
    const std::size_t slot_base = slot_stack_.size();
    slot_stack_.resize(slot_base + 2 * static_cast<std::size_t>(info.count), -1);
    const bool decoded = Decode(bytes, info, slot_stack_.data() + slot_base);
    struct Drop {
      std::vector<Entry>& entries;
      std::size_t base;
      std::vector<int>& slots;
      std::size_t slot_base;
      ~Drop() {
        entries.resize(base);
        slots.resize(slot_base);
      }
    } drop{entries_, base, slot_stack_, slot_base};
    if (!decoded) return Unwritten();
    std::vector<std::optional<std::string>>* zeros = nullptr;
    out_.push_back('{');
    bool first = true;
    for (const FieldInfo& f : info) {
      const auto i = static_cast<std::size_t>(&f - info.begin());
      const int from = slot_stack_[slot_base + 2 * i], last = slot_stack_[slot_base + 2 * i + 1];
      if (f.repeated) {
        if (from < 0) {
          if (!o_.emit_defaults) continue;
          Key(f, first);
          out_.append(f.is_map ? "{}"sv : "[]"sv);
          continue;
        }
        Key(f, first);
        out_.push_back('[');
        bool first_element = true;
        for (int e = from; e >= 0; e = entries_[e].next)
          if (!WireElements(f, e, first_element)) return false;
        out_.push_back(']');
        continue;
      }
      if (last < 0) {
        if (f.presence) {
          if (o_.emit_defaults && f.cpp == CppType::CPPTYPE_MESSAGE && f.fd->real_containing_oneof() == nullptr) {
            Key(f, first);
            out_.append("null"sv);
          }
          continue;
        }
        if (!o_.emit_defaults) continue;
        if (zeros == nullptr) zeros = &zero_texts_[&info];
        const std::string* zero = ZeroText(info, f, *zeros);
        if (zero == nullptr) return false;
        Put(out_, KeyText(f, first), *zero);
        continue;
      }
      const Entry e = entries_[last];
      if (!f.presence && !o_.emit_defaults && WireZero(f, e)) continue;
      if (!WireValue(f, e, KeyText(f, first))) return false;
    }
    out_.push_back('}');
    return true;
  }

  // The text of f's value in a message without it, as Singular writes it from the defaults:
  // every record of a list has the same, so it is made once a reply.
  const std::string* ZeroText(const MessageInfo& info, const FieldInfo& f,
                              std::vector<std::optional<std::string>>& zeros) {
    if (zeros.empty()) zeros.resize(static_cast<std::size_t>(info.count));
    std::optional<std::string>& zero = zeros[static_cast<std::size_t>(&f - info.begin())];
    if (!zero) {
      const pb::Message* defaults = factory_->GetPrototype(info.desc);
      const std::size_t at = out_.size();
      if (!Singular(*defaults, defaults->GetReflection(), f)) return nullptr;
      zero = out_.substr(at);
      out_.resize(at);
    }
    return &*zero;
  }

  // IsZero of the value that entry e holds.
  static bool WireZero(const FieldInfo& f, const Entry& e) {
    if (e.wire == kLengthWire) return e.s.empty();
    if (f.cpp == CppType::CPPTYPE_DOUBLE) return std::bit_cast<double>(e.v) == 0;
    if (f.cpp == CppType::CPPTYPE_FLOAT) return std::bit_cast<float>(static_cast<std::uint32_t>(e.v)) == 0;
    if (f.cpp == CppType::CPPTYPE_INT32 || f.cpp == CppType::CPPTYPE_UINT32 || f.cpp == CppType::CPPTYPE_ENUM)
      return static_cast<std::uint32_t>(e.v) == 0;
    return e.v == 0;
  }

  // The elements of a list that entry e holds: one, or a packed run of numbers.
  bool WireElements(const FieldInfo& f, int e, bool& first) {
    const Entry entry = entries_[e];
    const bool numeric = f.cpp != CppType::CPPTYPE_STRING && f.cpp != CppType::CPPTYPE_MESSAGE;
    if (!numeric || entry.wire != kLengthWire) {
      Comma(first);
      if (f.cpp == CppType::CPPTYPE_MESSAGE) return entry.wire == kLengthWire ? WireSub(entry.s, f) : Unwritten();
      return WireValue(f, entry);
    }
    const int wire = WireOf(f.fd->type());
    const char* p = entry.s.data();
    const char* const end = p + entry.s.size();
    while (p != end) {
      Entry one;
      one.wire = wire;
      if (wire == kVarintWire) {
        if (!ReadVarint(p, end, one.v)) return Unwritten();
      } else {
        const std::size_t n = wire == kFixed64Wire ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < n) return Unwritten();
        std::memcpy(&one.v, p, n);
        p += n;
      }
      Comma(first);
      if (!WireValue(f, one)) return false;
    }
    return true;
  }

  static int WireOf(pb::FieldDescriptor::Type type) {
    using FD = pb::FieldDescriptor;
    switch (type) {
      case FD::TYPE_DOUBLE:
      case FD::TYPE_FIXED64:
      case FD::TYPE_SFIXED64: return kFixed64Wire;
      case FD::TYPE_FLOAT:
      case FD::TYPE_FIXED32:
      case FD::TYPE_SFIXED32: return kFixed32Wire;
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES:
      case FD::TYPE_MESSAGE: return kLengthWire;
      case FD::TYPE_GROUP: return -1;  // never written here
      default: return kVarintWire;
    }
  }

  // One value of a singular field or list element, after key, as Singular and Element write it.
  bool WireValue(const FieldInfo& f, const Entry& e, std::string_view key = {}) {
    using FD = pb::FieldDescriptor;
    const FD::Type type = f.fd->type();
    if (e.wire != WireOf(type)) return Unwritten();
    const std::uint64_t v = e.v;
    const auto low = static_cast<std::uint32_t>(v);
    switch (type) {
      case FD::TYPE_INT32:
      case FD::TYPE_SFIXED32: AppendInt(out_, static_cast<std::int32_t>(low), false, key); return true;
      case FD::TYPE_SINT32:
        AppendInt(out_, static_cast<std::int32_t>((low >> 1) ^ (~(low & 1) + 1)), false, key);
        return true;
      case FD::TYPE_UINT32:
      case FD::TYPE_FIXED32: AppendInt(out_, low, false, key); return true;
      case FD::TYPE_INT64:
      case FD::TYPE_SFIXED64: AppendInt(out_, static_cast<std::int64_t>(v), o_.int64_as_strings, key); return true;
      case FD::TYPE_SINT64:
        AppendInt(out_, static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)), o_.int64_as_strings, key);
        return true;
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED64: AppendInt(out_, v, o_.int64_as_strings, key); return true;
      case FD::TYPE_DOUBLE: out_.append(key); return Double(std::bit_cast<double>(v));
      case FD::TYPE_FLOAT: out_.append(key); return Float(std::bit_cast<float>(low));
      case FD::TYPE_BOOL: Put(out_, key, v != 0 ? "true"sv : "false"sv); return true;
      case FD::TYPE_ENUM: Enum(f, static_cast<std::int32_t>(low), key); return true;
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES: Text(f, e.s, key); return true;
      case FD::TYPE_MESSAGE: out_.append(key); return WireSub(e.s, f);
      default: return Unwritten();
    }
  }

  // --- flat records from their wire form

  // Where a record's fields are all singular numbers, enumerations and texts, as the records
  // of most lists are, a plan made once for the type and the form writes each record from its
  // bytes in one pass, into room sized once, with nothing else kept. The text is WireMessage's.
  // A text of the plan, kept with room to spare behind it: copied in one move of fixed size,
  // which needs no call, into output that has that room to spare too.
  struct Piece {
    static constexpr std::size_t kRoom = 32;
    char bytes[kRoom] = {};
    std::size_t size = 0;
    std::string longer;  // a text past the room, copied as it is

    explicit Piece(std::string_view s = {}) : size(s.size()) {
      if (s.size() <= kRoom) {
        std::copy(s.begin(), s.end(), bytes);
      } else {
        longer = s;
      }
    }
    char* To(char* w) const {
      if (size > kRoom) return Copy(w, longer);
      std::memcpy(w, bytes, kRoom);
      return w + size;
    }
  };
  struct FlatField {
    pb::FieldDescriptor::Type type{};
    int wire = 0;
    std::string key_text;        // ",\"name\":" in the form's naming
    Piece key;                   // the same
    Piece zero;                  // the value's text where the bytes leave it out
    bool quoted_number = false;  // a 64-bit number, written as a JSON string
    // An enumeration's value names in quotes by number from enum_low on (empty: undeclared), the
    // first declared of a number, as FindValueByNumber gives it; none when the numbers spread
    // too far.
    int enum_low = 0;
    std::vector<Piece> enum_names;
    const pb::EnumDescriptor* enum_type = nullptr;
    std::size_t widest = 0;  // the most bytes a number, a truth value or a name takes
  };
  struct FlatPlan {
    static constexpr int kMostFields = 32;
    static constexpr int kHighestNumber = 255;
    std::vector<FlatField> fields;       // in declaration order
    std::vector<signed char> by_number;  // a field number's index in fields, or -1
    // The most bytes a record takes but for its texts' own: the braces, the keys, each value at
    // its widest (a text's quotes) and the room a piece writes past its end.
    std::size_t room = 2 + Piece::kRoom;
  };

  // The type's plan in this writer's form, made on first use and kept for the process; null
  // for a type that is not flat.
  const FlatPlan* FlatPlanFor(const MessageInfo& info) {
    const auto key = reinterpret_cast<std::uintptr_t>(&info) * 16 + (o_.json_names ? 1u : 0u) +
                     (o_.enums_as_numbers ? 2u : 0u) + (o_.int64_as_strings ? 4u : 0u);
    thread_local std::unordered_map<std::uintptr_t, const FlatPlan*> local;
    if (auto it = local.find(key); it != local.end()) return it->second;
    // Never destroyed: the plans live as long as the types they write.
    static std::mutex* mu = new std::mutex;
    static auto* all = new std::unordered_map<std::uintptr_t, std::unique_ptr<const FlatPlan>>;
    const FlatPlan* plan;
    {
      std::lock_guard lock(*mu);
      auto [it, made] = all->try_emplace(key);
      if (made) it->second = MakeFlatPlan(info);
      plan = it->second.get();
    }
    local.emplace(key, plan);
    return plan;
  }

  std::unique_ptr<const FlatPlan> MakeFlatPlan(const MessageInfo& info) {
    if (info.wkt != WellKnown::None || info.count == 0 || info.count > FlatPlan::kMostFields) return nullptr;
    const pb::Message* defaults = factory_->GetPrototype(info.desc);
    if (defaults == nullptr) return nullptr;
    auto plan = std::make_unique<FlatPlan>();
    for (const FieldInfo& f : info) {
      const pb::FieldDescriptor* fd = f.fd;
      if (f.repeated || f.presence || f.bytes || f.null_enum || f.cpp == CppType::CPPTYPE_MESSAGE ||
          f.cpp == CppType::CPPTYPE_DOUBLE || f.cpp == CppType::CPPTYPE_FLOAT ||
          fd->number() > FlatPlan::kHighestNumber)
        return nullptr;
      FlatField& flat = plan->fields.emplace_back();
      flat.type = fd->type();
      flat.wire = WireOf(flat.type);
      flat.key_text = f.*key_;
      flat.key = Piece(flat.key_text);
      const std::size_t at = out_.size();
      const bool written = Singular(*defaults, defaults->GetReflection(), f);
      flat.zero = Piece(std::string_view(out_).substr(at));
      out_.resize(at);
      if (!written) return nullptr;
      flat.quoted_number = f.int64 && o_.int64_as_strings;
      flat.widest = 23;  // 20 digits, a sign and quotes
      if (f.cpp == CppType::CPPTYPE_ENUM) {
        const pb::EnumDescriptor* type = fd->enum_type();
        flat.enum_type = type;
        int low = INT32_MAX, high = INT32_MIN;
        for (int i = 0; i < type->value_count(); ++i) {
          low = std::min(low, type->value(i)->number());
          high = std::max(high, type->value(i)->number());
          flat.widest = std::max(flat.widest, type->value(i)->name().size() + 2);
        }
        if (static_cast<std::int64_t>(high) - low < 256) {
          flat.enum_low = low;
          flat.enum_names.resize(static_cast<std::size_t>(high - low + 1));
          for (int i = 0; i < type->value_count(); ++i) {
            Piece& name = flat.enum_names[static_cast<std::size_t>(type->value(i)->number() - low)];
            if (name.size == 0) name = Piece("\"" + type->value(i)->name() + "\"");
          }
        }
      }
      plan->room += flat.key.size + std::max(flat.zero.size, flat.wire == kLengthWire ? std::size_t{2} : flat.widest);
      if (plan->by_number.size() <= static_cast<std::size_t>(fd->number()))
        plan->by_number.resize(static_cast<std::size_t>(fd->number()) + 1, -1);
      plan->by_number[static_cast<std::size_t>(fd->number())] = static_cast<signed char>(plan->fields.size() - 1);
    }
    return plan;
  }

  // Read only where the record's bytes set it: of plain members, so that no room is cleared
  // for the others.
  struct FlatValue {
    std::uint64_t v;
    const char* text;
    std::size_t size;
    std::string_view Text() const { return {text, size}; }
  };

  // The record from its bytes by the plan; false, with nothing written, for bytes that the
  // general way must write (an unknown field, a value of another wire type, a text that needs
  // escapes or broken bytes, which the parser then judges).
  bool FlatRecord(std::string_view bytes, const FlatPlan& plan) {
    FlatValue values[FlatPlan::kMostFields];
    std::uint32_t held = 0;  // bit i: the bytes hold field i
    std::size_t room = plan.room;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p != end) {
      std::uint64_t tag = static_cast<unsigned char>(*p);
      if (tag < 0x80) {
        ++p;
      } else if (!ReadVarint(p, end, tag)) {
        return false;
      }
      const std::uint64_t number = tag >> 3;
      if (number >= plan.by_number.size() || plan.by_number[number] < 0) return false;
      const int i = plan.by_number[number];
      const FlatField& f = plan.fields[static_cast<std::size_t>(i)];
      if (static_cast<int>(tag & 7) != f.wire) return false;
      FlatValue& value = values[i];
      std::string_view text;
      if (!ReadValue(p, end, f.wire, value.v, text)) return false;
      if (f.wire == kLengthWire && !text::JsonPlain(text, texts_)) return false;
      value.text = text.data();
      value.size = text.size();
      room += text.size();  // a field given twice counts twice: the bound stays one
      held |= 1u << i;
    }
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + room, [&](char* base, std::size_t) {
      // Every key is written with its comma; the first one's becomes the brace.
      char* w = base + at;
      const bool defaults = o_.emit_defaults;
      for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        const FlatField& f = plan.fields[i];
        const bool here = held >> i & 1;
        if (!defaults && (!here || FlatZero(f, values[i]))) continue;
        w = f.key.To(w);
        w = here ? WriteFlat(w, f, values[i]) : f.zero.To(w);
      }
      if (w == base + at) *w++ = '{';
      base[at] = '{';
      *w++ = '}';
      return static_cast<std::size_t>(w - base);
    });
    return true;
  }

  static char* Copy(char* w, std::string_view s) {
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    return w + s.size();
  }

  template <typename T>
  static char* Number(char* w, T v, bool quoted) {
    if (quoted) *w++ = '"';
    w = std::to_chars(w, w + 20, v).ptr;
    if (quoted) *w++ = '"';
    return w;
  }

  // WireZero of a flat value.
  static bool FlatZero(const FlatField& f, const FlatValue& v) {
    if (f.wire == kLengthWire) return v.size == 0;
    if (f.wire == kFixed32Wire || f.type == pb::FieldDescriptor::TYPE_INT32 ||
        f.type == pb::FieldDescriptor::TYPE_SINT32 || f.type == pb::FieldDescriptor::TYPE_UINT32 ||
        f.type == pb::FieldDescriptor::TYPE_ENUM)
      return static_cast<std::uint32_t>(v.v) == 0;
    return v.v == 0;
  }

  // The value as WireValue writes it.
  char* WriteFlat(char* w, const FlatField& f, const FlatValue& value) const {
    using FD = pb::FieldDescriptor;
    const std::uint64_t v = value.v;
    const auto low = static_cast<std::uint32_t>(v);
    switch (f.type) {
      case FD::TYPE_INT32:
      case FD::TYPE_SFIXED32: return Number(w, static_cast<std::int32_t>(low), false);
      case FD::TYPE_SINT32: return Number(w, static_cast<std::int32_t>((low >> 1) ^ (~(low & 1) + 1)), false);
      case FD::TYPE_UINT32:
      case FD::TYPE_FIXED32: return Number(w, low, false);
      case FD::TYPE_INT64:
      case FD::TYPE_SFIXED64: return Number(w, static_cast<std::int64_t>(v), f.quoted_number);
      case FD::TYPE_SINT64: return Number(w, static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)), f.quoted_number);
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED64: return Number(w, v, f.quoted_number);
      case FD::TYPE_BOOL: return Copy(w, v != 0 ? "true"sv : "false"sv);
      case FD::TYPE_ENUM: {
        const auto number = static_cast<std::int32_t>(low);
        if (o_.enums_as_numbers) return Number(w, number, false);
        if (f.enum_names.empty()) {
          if (const pb::EnumValueDescriptor* ev = f.enum_type->FindValueByNumber(number)) {
            *w++ = '"';
            w = Copy(w, ev->name());
            *w++ = '"';
            return w;
          }
        } else if (const std::int64_t i = static_cast<std::int64_t>(number) - f.enum_low;
                   i >= 0 && i < static_cast<std::int64_t>(f.enum_names.size()) &&
                   f.enum_names[static_cast<std::size_t>(i)].size > 0) {
          return f.enum_names[static_cast<std::size_t>(i)].To(w);
        }
        // Enumerations are open: an undeclared number is kept and written as a number.
        return Number(w, number, false);
      }
      default: {  // a text that needs no escapes
        *w++ = '"';
        // A short one with the tail's bytes to spare behind it moves as a piece does.
        if (value.size <= Piece::kRoom && tail_end_ - value.text >= static_cast<std::ptrdiff_t>(Piece::kRoom)) {
          std::memcpy(w, value.text, Piece::kRoom);
          w += value.size;
        } else {
          w = Copy(w, value.Text());
        }
        *w++ = '"';
        return w;
      }
    }
  }

  pb::MessageFactory* factory_ = nullptr;
  std::vector<Entry> entries_;
  std::vector<int> tail_slots_;
  std::vector<int> slot_stack_;  // WireMessage's slots, one run a message being written
  // Each message's fields' ZeroText, by field.
  std::unordered_map<const MessageInfo*, std::vector<std::optional<std::string>>> zero_texts_;
  const std::vector<int>* tail_ = nullptr;  // the top message's wire tail, for Fields
  const char* tail_end_ = nullptr;          // the end of the wire tail's bytes
  bool unwritten_ = false;                  // the bytes hold what only a message writes

  std::string& out_;
  const JsonWriteOptions& o_;
  const std::string FieldInfo::*key_;
  const text::JsonEscapes texts_;  // how texts are escaped
};

}  // namespace

result::Kept<void, std::string> AppendJson(std::string& out, const pb::Message& msg, const JsonWriteOptions& options) {
  Writer w(out, options);
  if (!w.Top(msg)) return std::unexpected(std::move(w.error));
  return {};
}

result::Kept<void, std::string> AppendJson(std::string& out, const pb::Message& msg, std::string_view wire_tail,
                                           const JsonWriteOptions& options) {
  Writer w(out, options);
  if (!w.TopWithTail(msg, wire_tail)) return std::unexpected(std::move(w.error));
  return {};
}

result::Kept<std::string, std::string> WriteJson(const pb::Message& msg, const JsonWriteOptions& options) {
  std::string out;
  if (auto r = AppendJson(out, msg, options); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace model
