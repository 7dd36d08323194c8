#include "datastore/rowmap.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "internal/pkg/text/text.h"

namespace datastore {

namespace pb = google::protobuf;

namespace {

using text::EqualFold;

bool is_timestamp(const pb::FieldDescriptor* f) {
  return f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
         f->message_type()->full_name() == "google.protobuf.Timestamp";
}

// By field name, then by the lower-cased record-form key.
const pb::FieldDescriptor* find_field(const pb::Descriptor* d, std::string_view name) {
  if (const auto* f = d->FindFieldByName(std::string(name))) return f;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (EqualFold(f->name(), name)) return f;
  }
  return nullptr;
}

bool is_nullable(const ScanOptions& o, std::string_view label) {
  if (o.all_nullable) return true;
  for (const std::string& n : o.nullable) {
    if (EqualFold(n, label)) return true;
    if (n.size() >= 2 && n.ends_with(".*")) {
      const std::string_view prefix = std::string_view(n).substr(0, n.size() - 1);  // "parent."
      if (label.size() > prefix.size() && EqualFold(label.substr(0, prefix.size()), prefix)) return true;
    }
  }
  return false;
}

std::string where(std::string_view label) { return "column \"" + std::string(label) + "\""; }

template <class T>
Result<T> get_as(ValueRef v, std::string_view label) {
  auto r = ConvertValue<T>(v, {});
  // The column's name goes into the text only when there is an error to tell.
  if (!r) r = ConvertValue<T>(v, where(label));
  if (!r) return fail(std::move(r.error()));
  return std::move(**r);  // NULL is handled before any conversion
}

// How a column's value is converted and written: its field's declared type
// (pb::FieldDescriptor::Type), TYPE_MESSAGE for a Timestamp, or kNoValue for a field no column
// can fill (a list, a nested record).
constexpr int kNoValue = 0;

int kind_of(const pb::FieldDescriptor* f) {
  if (f->is_repeated()) return kNoValue;
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !is_timestamp(f)) return kNoValue;
  return f->type();
}

struct Text {
  std::string_view s;
};
struct Bytes {
  std::string_view s;
};
struct EnumNumber {
  std::int32_t n;
};

// The value of column `label` converted for field f, handed to `put` in the field's own type.
// Every conversion rule of the row mapper and its error text is here, for both ways of filling
// a message. `scratch` holds a text that had to be made (a number into a text field).
template <class Put>
Status convert(int kind, const pb::FieldDescriptor* f, ValueRef v, std::string_view label, std::string& scratch,
               Put&& put) {
  using FD = pb::FieldDescriptor;
  auto take = [&](auto x) -> Status {
    if (!x) return fail(std::move(x.error()));
    put(*x);
    return {};
  };
  switch (kind) {
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32: return take(get_as<std::int32_t>(v, label));
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64: return take(get_as<std::int64_t>(v, label));
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: return take(get_as<std::uint32_t>(v, label));
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: return take(get_as<std::uint64_t>(v, label));
    case FD::TYPE_DOUBLE: return take(get_as<double>(v, label));
    case FD::TYPE_FLOAT: {
      auto x = get_as<double>(v, label);
      if (!x) return fail(std::move(x.error()));
      if (std::isfinite(*x) && std::fabs(*x) > FLT_MAX) {
        return fail(ErrorKind::Conversion, where(label) + ": " + v.ToValue().DebugString() +
                                               " does not fit float field \"" + f->full_name() + "\"");
      }
      put(static_cast<float>(*x));
      return {};
    }
    case FD::TYPE_BOOL: return take(get_as<bool>(v, label));
    case FD::TYPE_ENUM: {
      auto x = get_as<std::int32_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      put(EnumNumber{*x});
      return {};
    }
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: {
      const bool bytes = kind == FD::TYPE_BYTES;
      // Text and bytes go in as the driver holds them.
      if (v.type() == Value::Type::Text || v.type() == Value::Type::Blob) {
        const std::string_view s = v.type() == Value::Type::Text ? v.as_text() : v.as_blob();
        bytes ? put(Bytes{s}) : put(Text{s});
        return {};
      }
      if (bytes) {
        auto x = get_as<Blob>(v, label);
        if (!x) return fail(std::move(x.error()));
        scratch = std::move(x->bytes);
        put(Bytes{scratch});
      } else {
        auto x = get_as<std::string>(v, label);
        if (!x) return fail(std::move(x.error()));
        scratch = std::move(*x);
        put(Text{scratch});
      }
      return {};
    }
    case FD::TYPE_MESSAGE: return take(get_as<DateTime>(v, label));
  }
  return fail(ErrorKind::Conversion, where(label) + ": unsupported field type");
}

// Column i handed to `put` by its field's declared type where the driver holds the cell as that
// type already and it fits (a whole number in the field's range, text): no value is made for
// it. False for any other cell (NULL, another type, a number out of range), which convert reads
// with its rules and words.
template <class I, class Put>
bool put_integer(std::int64_t x, const Put& put) {
  if constexpr (std::is_signed_v<I>) {
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
  } else {
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max()) return false;
  }
  put(static_cast<I>(x));
  return true;
}

template <class Put>
bool put_typed(int kind, const Row& row, std::size_t i, const Put& put) {
  using FD = pb::FieldDescriptor;
  if (kind == FD::TYPE_STRING || kind == FD::TYPE_BYTES) {
    std::string_view s;
    if (!row.text(i, s)) return false;
    kind == FD::TYPE_BYTES ? put(Bytes{s}) : put(Text{s});
    return true;
  }
  std::int64_t x = 0;
  switch (kind) {
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32: return row.integer(i, x) && put_integer<std::int32_t>(x, put);
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64: return row.integer(i, x) && put_integer<std::int64_t>(x, put);
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: return row.integer(i, x) && put_integer<std::uint32_t>(x, put);
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: return row.integer(i, x) && put_integer<std::uint64_t>(x, put);
    case FD::TYPE_BOOL:
      if (!row.integer(i, x) || (x != 0 && x != 1)) return false;
      put(x == 1);
      return true;
    case FD::TYPE_ENUM:
      if (!row.integer(i, x) || x < std::numeric_limits<std::int32_t>::min() ||
          x > std::numeric_limits<std::int32_t>::max())
        return false;
      put(EnumNumber{static_cast<std::int32_t>(x)});
      return true;
    case FD::TYPE_MESSAGE: {  // a time stamp held as text: parsed where it stands
      std::string_view s;
      if (!row.text(i, s)) return false;
      const auto t = ParseDateTime(s);
      if (!t) return false;
      put(*t);
      return true;
    }
    default: return false;
  }
}

// Sets one field through reflection.
struct SetField {
  pb::Message& m;
  const pb::Reflection* ref;
  const pb::FieldDescriptor* f;
  void operator()(std::int32_t x) const { ref->SetInt32(&m, f, x); }
  void operator()(std::int64_t x) const { ref->SetInt64(&m, f, x); }
  void operator()(std::uint32_t x) const { ref->SetUInt32(&m, f, x); }
  void operator()(std::uint64_t x) const { ref->SetUInt64(&m, f, x); }
  void operator()(double x) const { ref->SetDouble(&m, f, x); }
  void operator()(float x) const { ref->SetFloat(&m, f, x); }
  void operator()(bool x) const { ref->SetBool(&m, f, x); }
  void operator()(EnumNumber x) const { ref->SetEnumValue(&m, f, x.n); }
  void operator()(Text x) const { ref->SetString(&m, f, std::string(x.s)); }
  void operator()(Bytes x) const { ref->SetString(&m, f, std::string(x.s)); }
  void operator()(DateTime t) const { FromDateTime(t, *static_cast<pb::Timestamp*>(ref->MutableMessage(&m, f))); }
};

Status set_field(pb::Message& m, const pb::Reflection* ref, const pb::FieldDescriptor* f, int kind, ValueRef v,
                 std::string_view label, bool nullable, std::string& scratch) {
  if (f->is_repeated()) {
    return fail(ErrorKind::Conversion,
                where(label) + ": field \"" + f->full_name() + "\" is a list, which one column cannot fill");
  }
  if (v.is_null()) {
    if (!nullable) {
      return fail(ErrorKind::Conversion,
                  where(label) + " is NULL, but field \"" + f->full_name() + "\" is not nullable");
    }
    ref->ClearField(&m, f);
    return {};
  }
  if (kind == kNoValue) {
    return fail(ErrorKind::Conversion, where(label) + " names message field \"" + f->full_name() +
                                           "\"; its members take dotted labels (\"" + std::string(label) + ".id\")");
  }
  return convert(kind, f, v, label, scratch, SetField{m, ref, f});
}

// ---- The wire form ------------------------------------------------------------------------------

constexpr int kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5;

// One field's tag and number, or the head of its text, built before it is appended at once.
class Head {
 public:
  Head() = default;
  explicit Head(std::uint32_t tag) { varint(tag); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      b_[n_++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    b_[n_++] = static_cast<char>(v);
  }
  template <class T>
  void fixed(T v) {
    std::memcpy(b_ + n_, &v, sizeof(T));  // little-endian, as the wire form is
    n_ += sizeof(T);
  }
  void byte(char c) { b_[n_++] = c; }
  std::size_t size() const { return n_; }
  void append_to(std::string& out) const { out.append(b_, n_); }

 private:
  char b_[32];  // a tag and a number of at most ten bytes each, or a time stamp's two members
  std::size_t n_ = 0;
};

std::uint32_t tag_of(int number, int wire_type) {
  return (static_cast<std::uint32_t>(number) << 3) | static_cast<std::uint32_t>(wire_type);
}

int wire_type_of(int kind) {
  using FD = pb::FieldDescriptor;
  switch (kind) {
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64: return kFixed64;
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32: return kFixed32;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE: return kLength;
    default: return kVarint;
  }
}

// Appends one field's tag and value as its declared type writes them. Text that is not UTF-8,
// which the message's parser would refuse, is not written and sets `refused`; empty text of a
// field without presence is its default and is left out, setting `left_out`. `canonical` leaves
// out every default that the message's own serialisation leaves out (a zero without presence, a
// time stamp's zero members), so that the bytes are as many as the message's.
struct WriteField {
  std::string& out;
  std::uint32_t tag;
  int kind;
  bool has_presence;
  bool& left_out;
  bool& refused;
  bool canonical = false;

  // A value that is its field's default, left out.
  bool leave_out(bool is_default) const {
    if (!canonical || !is_default || has_presence) return false;
    left_out = true;
    return true;
  }

  // Zigzag for the "sint" types, fixed for the "fixed" ones, otherwise a varint of the number as
  // 64 bits (a negative one takes ten bytes).
  template <class T>
  void integer(T x, int zigzag, int fixed) const {
    using U = std::make_unsigned_t<T>;
    if (leave_out(x == 0)) return;
    Head h(tag);
    if (kind == zigzag)
      h.varint((static_cast<U>(x) << 1) ^ static_cast<U>(x >> (sizeof(T) * 8 - 1)));
    else if (kind == fixed)
      h.fixed(x);
    else
      h.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
    h.append_to(out);
  }
  void operator()(std::int32_t x) const {
    integer(x, pb::FieldDescriptor::TYPE_SINT32, pb::FieldDescriptor::TYPE_SFIXED32);
  }
  void operator()(std::int64_t x) const {
    integer(x, pb::FieldDescriptor::TYPE_SINT64, pb::FieldDescriptor::TYPE_SFIXED64);
  }
  void operator()(std::uint32_t x) const { integer(x, kNoValue, pb::FieldDescriptor::TYPE_FIXED32); }
  void operator()(std::uint64_t x) const { integer(x, kNoValue, pb::FieldDescriptor::TYPE_FIXED64); }
  void operator()(EnumNumber x) const { integer(x.n, kNoValue, kNoValue); }
  template <class T>
  void number(T x) const {
    // Only +0 is the default: -0 is written.
    if (leave_out(std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(x) == 0)) return;
    Head h(tag);
    h.fixed(x);
    h.append_to(out);
  }
  void operator()(double x) const { number(x); }
  void operator()(float x) const { number(x); }
  void operator()(bool x) const {
    if (leave_out(!x)) return;
    Head h(tag);
    h.byte(x ? 1 : 0);
    h.append_to(out);
  }
  void operator()(Text x) const {
    if (!text::ValidUtf8(x.s)) {
      refused = true;
      return;
    }
    bytes(x.s);
  }
  void operator()(Bytes x) const { bytes(x.s); }
  void operator()(DateTime t) const {
    // Both members, zeros too, so that the stamp replaces whatever stood there; the canonical
    // form only the seconds that are not zero (the nanoseconds always are).
    Head stamp;
    const auto seconds = t.time_since_epoch().count();
    if (!canonical || seconds != 0) {
      stamp.byte('\x08');
      stamp.varint(static_cast<std::uint64_t>(seconds));
    }
    if (!canonical) {
      stamp.byte('\x10');
      stamp.byte('\0');
    }
    Head h(tag);
    h.varint(stamp.size());
    h.append_to(out);
    stamp.append_to(out);
  }

  void bytes(std::string_view s) const {
    if (s.empty() && !has_presence) {
      left_out = true;
      return;
    }
    Head h(tag);
    h.varint(s.size());
    h.append_to(out);
    out.append(s);
  }
};

}  // namespace

RowScanner::RowScanner(const ScanOptions& options) : options_(options) {}

void RowScanner::Plan(const Row& row, const pb::Descriptor* type, std::size_t columns) {
  plan_.clear();
  labels_ = &row.labels();
  type_ = type;
  // The wire form stands for setting the fields one by one when each column is a value of a
  // field of its own, in messages whose parsers keep every number an enumeration is given.
  wire_ = type->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
  appends_ = true;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::string& label = row.label(i);
    Column c;
    c.nullable = is_nullable(options_, label);
    const pb::Descriptor* cur = type;
    std::string_view rest = label;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const std::string_view seg = rest.substr(0, dot);
      const pb::FieldDescriptor* f = find_field(cur, seg);
      if (!f) {
        c.error = where(label) + " matches no field of " + cur->full_name();
        break;
      }
      c.path.push_back(f);
      if (dot == std::string_view::npos) break;
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated() || is_timestamp(f)) {
        c.error = where(label) + ": field \"" + f->full_name() + "\" is not a nested record";
        break;
      }
      cur = f->message_type();
      if (cur->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) wire_ = false;
      rest = rest.substr(dot + 1);
    }
    if (c.error.empty()) {
      c.kind = kind_of(c.path.back());
      c.tag = tag_of(c.path.back()->number(), wire_type_of(c.kind));
      c.has_presence = c.path.back()->has_presence();
      if (!plan_.empty() && plan_.back().error.empty()) {
        const auto& before = plan_.back().path;
        c.same_parent = std::equal(c.path.begin(), c.path.end() - 1, before.begin(), before.end() - 1);
      }
    }
    if (!c.error.empty() || c.kind == kNoValue) wire_ = false;
    for (const Column& other : plan_)
      if (other.path == c.path) wire_ = false;  // the later column wins, NULL or not
    // Append writes each nested record once, around its columns: they must come together, one
    // level deep.
    if (c.path.size() > 2) appends_ = false;
    // Of a choice, the message keeps one field, and its bytes would be fewer.
    for (const pb::FieldDescriptor* f : c.path)
      if (f->real_containing_oneof() != nullptr) appends_ = false;
    if (c.path.size() == 2 && !(c.same_parent && plan_.back().path.size() == 2))
      for (const Column& other : plan_)
        if (other.path.size() == 2 && other.path[0] == c.path[0]) appends_ = false;
    plan_.push_back(std::move(c));
  }
  appends_ = appends_ && wire_;
}

Status RowScanner::Scan(const Row& row, pb::Message& msg) { return Scan(row, msg, row.size()); }

Status RowScanner::Scan(const Row& row, pb::Message& msg, std::size_t columns) {
  columns = std::min(columns, row.size());
  if (labels_ != &row.labels() || type_ != msg.GetDescriptor() || plan_.size() != columns)
    Plan(row, msg.GetDescriptor(), columns);
  if (wire_) {
    bool written = false;
    if (auto s = Write(row, msg, columns, written); !s || written) return s;
  }
  return SetFields(row, msg, columns);
}

Status RowScanner::SetFields(const Row& row, pb::Message& msg, std::size_t columns) {
  // The columns of one nested record come together: its message is looked up once for them.
  pb::Message* parent = &msg;
  const pb::Reflection* ref = msg.GetReflection();
  for (std::size_t i = 0; i < columns; ++i) {
    const Column& c = plan_[i];
    if (!c.error.empty()) return fail(ErrorKind::Conversion, c.error);
    if (i == 0 || !c.same_parent) {
      parent = &msg;
      for (std::size_t k = 0; k + 1 < c.path.size(); ++k)
        parent = parent->GetReflection()->MutableMessage(parent, c.path[k]);
      ref = parent->GetReflection();
    }
    if (auto s = set_field(*parent, ref, c.path.back(), c.kind, row.ref(i), row.label(i), c.nullable, text_); !s)
      return s;
  }
  return {};
}

// The row as the message's wire form, merged into msg. `written` stays false when the row must
// be set field by field after all (text that is not UTF-8); msg is then untouched, or holds
// values that setting every field replaces.
Status RowScanner::Write(const Row& row, pb::Message& msg, std::size_t columns, bool& written) {
  wire_form_.clear();
  left_default_.clear();
  for (std::size_t i = 0; i < columns; ++i) {
    const Column& c = plan_[i];
    const pb::FieldDescriptor* f = c.path.back();
    const bool nested = c.path.size() > 1;
    std::string& out = nested ? nested_ : wire_form_;
    if (nested) nested_.clear();
    bool left_out = false, refused = false;
    const WriteField put{out, c.tag, c.kind, c.has_presence, left_out, refused};
    if (!put_typed(c.kind, row, i, put)) {
      const ValueRef v = row.ref(i);
      if (v.is_null()) {
        if (!c.nullable) {
          return fail(ErrorKind::Conversion,
                      where(row.label(i)) + " is NULL, but field \"" + f->full_name() + "\" is not nullable");
        }
        left_out = true;
      } else if (auto s = convert(c.kind, f, v, row.label(i), text_, put); !s) {
        return s;
      }
    }
    if (refused) return {};
    if (left_out) left_default_.push_back(i);
    if (nested) {
      // The nested records around the field, innermost first; each is present, even around a
      // NULL, as when its fields are set one by one.
      for (std::size_t k = c.path.size() - 1; k-- > 0;) {
        Head h(tag_of(c.path[k]->number(), kLength));
        h.varint(nested_.size());
        std::string around;
        h.append_to(around);
        around += nested_;
        nested_ = std::move(around);
      }
      wire_form_ += nested_;
    }
  }
  // What the wire form leaves out keeps whatever msg held: a message that held anything has
  // those fields cleared after the merge.
  const bool empty_before = left_default_.empty() || msg.ByteSizeLong() == 0;
  if (!msg.MergeFromString(wire_form_)) return {};
  if (!empty_before) {
    for (std::size_t i : left_default_) {
      const Column& c = plan_[i];
      pb::Message* parent = &msg;
      for (std::size_t k = 0; k + 1 < c.path.size(); ++k)
        parent = parent->GetReflection()->MutableMessage(parent, c.path[k]);
      const pb::Reflection* ref = parent->GetReflection();
      if (ref->HasField(*parent, c.path.back())) ref->ClearField(parent, c.path.back());
    }
  }
  written = true;
  return {};
}

Status RowScanner::Append(const Row& row, const pb::Descriptor* type, std::size_t columns, std::string& out,
                          bool& written) {
  written = false;
  columns = std::min(columns, row.size());
  if (labels_ != &row.labels() || type_ != type || plan_.size() != columns) Plan(row, type, columns);
  if (!appends_) return {};
  const std::size_t start = out.size();
  // The nested record whose fields are being written into nested_, then put around.
  const pb::FieldDescriptor* open = nullptr;
  const auto close = [&] {
    Head h(tag_of(open->number(), kLength));
    h.varint(nested_.size());
    h.append_to(out);
    out += nested_;
    open = nullptr;
  };
  for (std::size_t i = 0; i < columns; ++i) {
    const Column& c = plan_[i];
    const pb::FieldDescriptor* f = c.path.back();
    const bool nested = c.path.size() > 1;
    if (open != nullptr && (!nested || c.path[0] != open)) close();
    if (nested && open == nullptr) {
      // Present even around NULLs alone, as when its fields are set one by one.
      open = c.path[0];
      nested_.clear();
    }
    bool left_out = false, refused = false;
    const WriteField put{nested ? nested_ : out, c.tag, c.kind, c.has_presence, left_out, refused, true};
    if (!put_typed(c.kind, row, i, put)) {
      const ValueRef v = row.ref(i);
      if (v.is_null()) {
        if (!c.nullable) {
          out.resize(start);
          return fail(ErrorKind::Conversion,
                      where(row.label(i)) + " is NULL, but field \"" + f->full_name() + "\" is not nullable");
        }
        continue;
      }
      if (auto s = convert(c.kind, f, v, row.label(i), text_, put); !s) {
        out.resize(start);
        return s;
      }
    }
    if (refused) {
      out.resize(start);
      return {};
    }
  }
  if (open != nullptr) close();
  written = true;
  return {};
}

template <class T>
Result<std::optional<T>> ReadColumn(const Row& row, std::size_t i) {
  std::optional<T> out;
  if constexpr (std::is_integral_v<T>) {
    std::int64_t x = 0;
    if (row.integer(i, x) && put_integer<T>(x, [&](T y) { out = y; })) return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (row.text(i, s)) {
      out.emplace(s);
      return out;
    }
  }
  const ValueRef v = row.ref(i);
  if (v.is_null()) return out;
  auto r = get_as<T>(v, row.label(i));
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return out;
}

template Result<std::optional<std::int32_t>> ReadColumn<std::int32_t>(const Row&, std::size_t);
template Result<std::optional<std::uint32_t>> ReadColumn<std::uint32_t>(const Row&, std::size_t);
template Result<std::optional<std::string>> ReadColumn<std::string>(const Row&, std::size_t);
template Result<std::optional<DateTime>> ReadColumn<DateTime>(const Row&, std::size_t);

Status ScanRow(const Row& row, pb::Message& msg, const ScanOptions& options) {
  RowScanner scanner(options);
  return scanner.Scan(row, msg);
}

Result<DateTime> ToDateTime(const pb::Timestamp& ts) {
  if (ts.nanos() < 0 || ts.nanos() > 999999999) {
    return fail(ErrorKind::Argument,
                "timestamp has nanoseconds " + std::to_string(ts.nanos()) + ", outside 0 to 999999999");
  }
  const DateTime t{std::chrono::seconds{ts.seconds()}};
  if (!DateTimeInRange(t)) {
    return fail(ErrorKind::Argument,
                "timestamp " + std::to_string(ts.seconds()) + " (seconds since 1970) is outside years 1 to 9999");
  }
  return t;
}

void FromDateTime(DateTime t, pb::Timestamp& ts) {
  ts.set_seconds(t.time_since_epoch().count());
  ts.set_nanos(0);
}

namespace {

void put(Params& params, const std::string& name, Value v) {
  // Field names are lower-case as a rule: no copy is made for those.
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    params.set(text::ToLower(name), v);
  params.set(name, std::move(v));
}

// `absent`: msg is the default instance standing for a nested record that is not set; its
// own nested records are then left out (they would repeat without end in a record that
// nests its own type).
Status bind_fields(const pb::Message& msg, Params& params, const std::string& prefix, const BindOptions& options,
                   bool absent) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* ref = msg.GetReflection();
  using FD = pb::FieldDescriptor;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_repeated()) continue;
    const std::string name = prefix + f->name();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: put(params, name, ref->GetInt32(msg, f)); break;
      case FD::CPPTYPE_INT64: put(params, name, ref->GetInt64(msg, f)); break;
      case FD::CPPTYPE_UINT32: put(params, name, ref->GetUInt32(msg, f)); break;
      case FD::CPPTYPE_UINT64: put(params, name, ref->GetUInt64(msg, f)); break;
      case FD::CPPTYPE_DOUBLE: put(params, name, ref->GetDouble(msg, f)); break;
      case FD::CPPTYPE_FLOAT: put(params, name, ref->GetFloat(msg, f)); break;
      case FD::CPPTYPE_BOOL: put(params, name, ref->GetBool(msg, f)); break;
      case FD::CPPTYPE_ENUM: put(params, name, ref->GetEnumValue(msg, f)); break;
      case FD::CPPTYPE_STRING: {
        std::string s = ref->GetString(msg, f);
        if (f->type() == FD::TYPE_BYTES) {
          if (s.empty() && options.empty_bytes_as_null)
            put(params, name, Value());
          else
            put(params, name, Blob{std::move(s)});
        } else {
          put(params, name, std::move(s));
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE: {
        if (is_timestamp(f)) {
          if (!ref->HasField(msg, f)) {
            put(params, name, Value());
            break;
          }
          auto t = ToDateTime(static_cast<const pb::Timestamp&>(ref->GetMessage(msg, f)));
          if (!t && options.unheld_timestamps_as_null && prefix.empty()) {
            put(params, name, Value());
            break;
          }
          if (!t) return fail(std::move(t.error()).Wrap("field \"" + name + "\""));
          put(params, name, *t);
          break;
        }
        if (absent) break;
        const bool has = ref->HasField(msg, f);
        if (auto s = bind_fields(ref->GetMessage(msg, f), params, name + ".", options, !has); !s) return s;
        break;
      }
    }
  }
  return {};
}

}  // namespace

Status BindMessage(const pb::Message& msg, Params& params, std::string_view prefix, const BindOptions& options) {
  return bind_fields(msg, params, std::string(prefix), options, false);
}

Result<Params> MessageParams(const pb::Message& msg, const BindOptions& options) {
  Params p;
  if (auto s = BindMessage(msg, p, {}, options); !s) return fail(std::move(s.error()));
  return p;
}

}  // namespace datastore
