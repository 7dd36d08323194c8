#include "datastore/rowmap.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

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

Status set_field(pb::Message& m, const pb::Reflection* ref, const pb::FieldDescriptor* f, ValueRef v,
                 std::string_view label, bool nullable) {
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
  using FD = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      auto x = get_as<std::int32_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetInt32(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_INT64: {
      auto x = get_as<std::int64_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetInt64(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_UINT32: {
      auto x = get_as<std::uint32_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetUInt32(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_UINT64: {
      auto x = get_as<std::uint64_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetUInt64(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_DOUBLE: {
      auto x = get_as<double>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetDouble(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_FLOAT: {
      auto x = get_as<double>(v, label);
      if (!x) return fail(std::move(x.error()));
      if (std::isfinite(*x) && std::fabs(*x) > FLT_MAX) {
        return fail(ErrorKind::Conversion, where(label) + ": " + v.ToValue().DebugString() +
                                               " does not fit float field \"" + f->full_name() + "\"");
      }
      ref->SetFloat(&m, f, static_cast<float>(*x));
      return {};
    }
    case FD::CPPTYPE_BOOL: {
      auto x = get_as<bool>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetBool(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_ENUM: {
      auto x = get_as<std::int32_t>(v, label);
      if (!x) return fail(std::move(x.error()));
      ref->SetEnumValue(&m, f, *x);
      return {};
    }
    case FD::CPPTYPE_STRING: {
      if (f->type() == FD::TYPE_BYTES) {
        auto x = get_as<Blob>(v, label);
        if (!x) return fail(std::move(x.error()));
        ref->SetString(&m, f, std::move(x->bytes));
      } else {
        auto x = get_as<std::string>(v, label);
        if (!x) return fail(std::move(x.error()));
        ref->SetString(&m, f, std::move(*x));
      }
      return {};
    }
    case FD::CPPTYPE_MESSAGE: {
      if (!is_timestamp(f)) {
        return fail(ErrorKind::Conversion, where(label) + " names message field \"" + f->full_name() +
                                               "\"; its members take dotted labels (\"" + std::string(label) +
                                               ".id\")");
      }
      auto t = get_as<DateTime>(v, label);
      if (!t) return fail(std::move(t.error()));
      FromDateTime(*t, *static_cast<pb::Timestamp*>(ref->MutableMessage(&m, f)));
      return {};
    }
  }
  return fail(ErrorKind::Conversion, where(label) + ": unsupported field type");
}

}  // namespace

RowScanner::RowScanner(const ScanOptions& options) : options_(options) {}

void RowScanner::Plan(const Row& row, const pb::Descriptor* type, std::size_t columns) {
  plan_.clear();
  labels_ = &row.labels();
  type_ = type;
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
      rest = rest.substr(dot + 1);
    }
    if (c.error.empty() && !plan_.empty() && plan_.back().error.empty()) {
      const auto& before = plan_.back().path;
      c.same_parent = std::equal(c.path.begin(), c.path.end() - 1, before.begin(), before.end() - 1);
    }
    plan_.push_back(std::move(c));
  }
}

Status RowScanner::Scan(const Row& row, pb::Message& msg) { return Scan(row, msg, row.size()); }

Status RowScanner::Scan(const Row& row, pb::Message& msg, std::size_t columns) {
  columns = std::min(columns, row.size());
  if (labels_ != &row.labels() || type_ != msg.GetDescriptor() || plan_.size() != columns)
    Plan(row, msg.GetDescriptor(), columns);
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
    if (auto s = set_field(*parent, ref, c.path.back(), row.ref(i), row.label(i), c.nullable); !s) return s;
  }
  return {};
}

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
  std::string low = text::ToLower(name);
  if (low != name) params.set(std::move(low), v);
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
