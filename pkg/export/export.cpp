/*
 * Turns protobuf records into a file with one row per record, reading them by reflection so that
 * no record type is fixed here. Walk finds a type's columns; RecordSheet::Open writes their
 * headers, Add turns a record into cells through ValueOf, and Finish has FileOf pack the
 * exporter's bytes into a File message. Proto checks a whole set of records and then runs that
 * sequence over it. The sheet's calls share one State, whose scratch string backs texts the record
 * does not hold itself.
 */
#include "pkg/export/export.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <tuple>
#include <unordered_set>

#include "internal/pkg/text/text.h"
#include "pkg/export/cell.h"
#include "pkg/props/props.h"

namespace exporter {
namespace {

namespace pb = google::protobuf;

// Null means no logging. The release store in SetDebugLog pairs with the acquire load in FileOf,
// so the hook may be set while another thread exports.
std::atomic<DebugLog> debug_log{nullptr};

// Compared by full name, not by descriptor address, so a Timestamp from another descriptor pool
// matches too.
bool IsTimestamp(const pb::Descriptor* d) { return d->full_name() == pb::Timestamp::descriptor()->full_name(); }

template <class F>
std::string Shortest(F v) {
  // Without a precision, to_chars writes the shortest form that reads back as the same F. For a
  // double that is at most 24 characters, so the buffer has room and r.ec is not looked at.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string EnumText(const pb::EnumDescriptor* type, int number) {
  if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

// Expects a message that IsTimestamp accepts: field 1 holds the seconds and field 2 the nanos, and
// neither lookup is checked for null.
DateTime TimestampOf(const pb::Message& ts) {
  const pb::Reflection* r = ts.GetReflection();
  const pb::Descriptor* d = ts.GetDescriptor();
  return DateTime{r->GetInt64(ts, d->FindFieldByNumber(1)), r->GetInt32(ts, d->FindFieldByNumber(2))};
}

// One item of a list (or a map's key or value) in the list's text form.
std::string ItemText(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  // A negative index means a singular field, which is how ListText reads a map entry's key and
  // value. Reflection does not allow the repeated getters on those.
  const bool list = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(list ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(list ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(list ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(list ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return Shortest(list ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    // Stays a float for Shortest: 0.1f gives 0.1, where widening it first would give
    // 0.10000000149011612.
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return Shortest(list ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return (list ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return EnumText(f->enum_type(), list ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = list ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      return f->type() == pb::FieldDescriptor::TYPE_BYTES ? text::EncodeBase64(s) : s;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Message& v = list ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      if (IsTimestamp(f->message_type())) {
        // A time out of range becomes the text "InvalidTime" here, whereas a single timestamp
        // column makes ValueOf fail.
        return RFC3339(TimestampOf(v));
      }
      return "{" + v.ShortDebugString() + "}";
    }
  }
  return {};
}

// A list as its items between square brackets, separated by blanks; a map as "map[k:v ...]"
// in key order.
std::string ListText(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  // Reflection shows a map as a repeated field of entry messages, in no defined order, hence the
  // sort below.
  if (f->is_map()) {
    const pb::FieldDescriptor* key = f->message_type()->map_key();
    const pb::FieldDescriptor* value = f->message_type()->map_value();
    // The texts are printed, the numbers serve the sort. A key type fills at most one number and
    // the other stays 0 in all entries, so it decides nothing; string and bool keys leave both at
    // 0 and sort by text, false before true.
    struct Entry {
      std::string key_text, value_text;
      int64_t signed_key = 0;
      uint64_t unsigned_key = 0;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, i);
      const pb::Reflection* er = e.GetReflection();
      Entry entry{ItemText(e, key, -1), ItemText(e, value, -1)};
      switch (key->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: entry.signed_key = er->GetInt32(e, key); break;
        case pb::FieldDescriptor::CPPTYPE_INT64: entry.signed_key = er->GetInt64(e, key); break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: entry.unsigned_key = er->GetUInt32(e, key); break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: entry.unsigned_key = er->GetUInt64(e, key); break;
        default: break;
      }
      entries.push_back(std::move(entry));
    }
    // Integer keys compare as numbers: 2 and 10 give "map[2:a 10:b]", though as text "10" would
    // come first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.signed_key, a.unsigned_key, a.key_text) < std::tie(b.signed_key, b.unsigned_key, b.key_text);
    });
    std::string out = "map[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ' ';
      out += entries[i].key_text + ":" + entries[i].value_text;
    }
    return out + "]";
  }
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += ItemText(m, f, i);
  }
  return out + "]";
}

// The cell value of one column of `record`. Texts point into the record or into `scratch`.
Result<Value> ValueOf(const pb::Message& record, const props::Field& column, std::string& scratch) {
  // With a path of three steps the loop enters two nested messages; the last step is not followed,
  // as column.descriptor is read from the message reached.
  const pb::Message* m = &record;
  for (size_t k = 0; k + 1 < column.path.size(); ++k) {
    // An absent nested record (a root group's parent) leaves the cell empty.
    if (!m->GetReflection()->HasField(*m, column.path[k])) return Value{};
    m = &m->GetReflection()->GetMessage(*m, column.path[k]);
  }
  const pb::FieldDescriptor* f = column.descriptor;
  const pb::Reflection* r = m->GetReflection();
  if (f->is_repeated()) {
    scratch = ListText(*m, f);
    return Value{std::string_view(scratch)};
  }
  switch (f->cpp_type()) {
    // Integers widen to 64 bits and keep their signedness, which selects the Value alternative.
    // Numbers, booleans and enums get no presence check: an unset one yields its default, such as
    // 0, not an empty cell.
    case pb::FieldDescriptor::CPPTYPE_INT32: return Value{int64_t{r->GetInt32(*m, f)}};
    case pb::FieldDescriptor::CPPTYPE_INT64: return Value{int64_t{r->GetInt64(*m, f)}};
    case pb::FieldDescriptor::CPPTYPE_UINT32: return Value{uint64_t{r->GetUInt32(*m, f)}};
    case pb::FieldDescriptor::CPPTYPE_UINT64: return Value{uint64_t{r->GetUInt64(*m, f)}};
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return Value{r->GetDouble(*m, f)};
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return Value{FloatValue(r->GetFloat(*m, f))};
    case pb::FieldDescriptor::CPPTYPE_BOOL: return Value{r->GetBool(*m, f)};
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      scratch = EnumText(f->enum_type(), r->GetEnumValue(*m, f));
      return Value{std::string_view(scratch)};
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The reference is to the record's own string or to scratch, so a view of it holds while the
      // record and scratch stay unchanged.
      const std::string& s = r->GetStringReference(*m, f, &scratch);
      // An empty field takes no cell in a list's sheet, so that the many empty columns of a
      // record cost the file nothing (the writer would give each an empty string cell).
      if (s.empty()) return Value{};
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return Value{Blob{s}};
      return Value{std::string_view(s)};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // Presence decides here: an unset timestamp leaves the cell empty, while one set to zero is
      // 1970-01-01.
      if (!r->HasField(*m, f)) return Value{};
      const pb::Message& v = r->GetMessage(*m, f);
      if (IsTimestamp(f->message_type())) {
        const DateTime t = TimestampOf(v);
        if (auto ok = CheckDateTime(t); !ok) return std::unexpected("could not parse timestamp: " + ok.error());
        return Value{t};
      }
      scratch = v.ShortDebugString();
      return Value{std::string_view(scratch)};
    }
  }
  return Value{};
}

// The lists run in parallel: headers[i] belongs to (*fields)[i], and an empty header marks a
// column left out.
struct Walked {
  props::Fields fields;
  std::vector<std::string> headers;
};

// Selection goes by the field's `json`, while the header shows its `name`. An empty `columns`
// selects all fields, and an entry matching no field is ignored.
Result<Walked> Walk(const pb::Descriptor* type, std::span<const std::string> columns) {
  const std::unordered_set<std::string_view> wanted(columns.begin(), columns.end());
  auto fields = props::ProtoRecursion(type, 1, 0);
  if (!fields) return std::unexpected("could not get columns: " + fields.error());
  Walked w{*fields, {}};
  w.headers.reserve(w.fields->size());
  for (const props::Field& f : *w.fields) {
    w.headers.push_back(wanted.empty() || wanted.contains(f.json) ? f.name : std::string());
  }
  return w;
}

// Whether `kind` has a writer, in New's texts.
Status Written(Rurove::model::Export kind) {
  if (kind == Rurove::model::EXCEL) return {};
  if (kind == Rurove::model::NO_EXPORT) return std::unexpected("no export selected");
  // Export_Name returns an empty string for a number outside the enum; the number itself is then
  // shown.
  const std::string& kind_name = Rurove::model::Export_Name(kind);
  return std::unexpected("no exporter for export kind " + (kind_name.empty() ? std::to_string(kind) : kind_name));
}

}  // namespace

void SetDebugLog(DebugLog log) { debug_log.store(log, std::memory_order_release); }

Result<std::vector<std::string>> Columns(const pb::Descriptor* type, std::span<const std::string> columns) {
  auto w = Walk(type, columns);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::move(w->headers);
}

Result<std::unique_ptr<Exporter>> New(Rurove::model::Export kind) {
  if (auto s = Written(kind); !s) return std::unexpected(std::move(s.error()));
  auto x = NewExcel();
  if (!x) return std::unexpected("could not create workbook: " + x.error());
  return x;
}

// Bytes can end the exporter's use: the xlsx one closes its workbook there and returns an error if
// asked again.
Result<Rurove::model::File> FileOf(Exporter& out, std::string_view name, std::size_t rows) {
  if (DebugLog log = debug_log.load(std::memory_order_acquire)) {
    log("export total records: " + std::to_string(rows));
  }
  Rurove::model::File file;
  file.set_filename(std::string(name) + "." + out.Extension());
  file.set_content_type(out.ContentType());
  auto bytes = out.Bytes();
  if (!bytes) return std::unexpected("could not get file bytes: " + bytes.error());
  file.set_length(static_cast<int64_t>(bytes->size()));
  file.set_data(std::move(*bytes));
  return file;
}

// What an open sheet keeps between calls. `wanted` points into the list behind `fields`, so that
// list must stay alive and unchanged as long as the sheet.
struct RecordSheet::State {
  std::unique_ptr<Exporter> out;
  const pb::Descriptor* type = nullptr;
  props::Fields fields;
  // The wanted columns, each with the position its header took.
  std::vector<const props::Field*> wanted;
  // Reused from cell to cell: ValueOf may overwrite it, so Add hands a value to Cell before asking
  // for the next.
  std::string scratch;
  std::size_t rows = 0;
};

// These members are defined here because unique_ptr needs the complete State to delete it. A
// moved-from sheet has a null state_ and must not be used.
RecordSheet::RecordSheet(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordSheet::RecordSheet(RecordSheet&&) noexcept = default;
RecordSheet& RecordSheet::operator=(RecordSheet&&) noexcept = default;
RecordSheet::~RecordSheet() = default;

Result<RecordSheet> RecordSheet::Open(Rurove::model::Export kind, const pb::Descriptor* type,
                                      std::span<const std::string> columns) {
  auto out = New(kind);
  if (!out) return std::unexpected(std::move(out.error()));
  auto walked = Walk(type, columns);
  if (!walked) return std::unexpected("could not get columns: " + walked.error());
  auto state = std::make_unique<State>();
  state->out = std::move(*out);
  state->type = type;
  state->fields = std::move(walked->fields);
  if (auto s = state->out->Header(walked->headers); !s) return std::unexpected("could not write header: " + s.error());
  // The xlsx Header skips empty names and sets the others side by side, so `wanted` closes the
  // same gaps: with headers "A", "", "C", column 1 is "C" and wanted[1] is field 2.
  for (size_t j = 0; j < walked->headers.size(); ++j) {
    if (!walked->headers[j].empty()) state->wanted.push_back(&(*state->fields)[j]);
  }
  return RecordSheet(std::move(state));
}

Status RecordSheet::Add(const pb::Message& record) {
  State& st = *state_;
  // Compared by address: a type of the same name from another pool is refused, since reflection
  // needs the fields of the message's own descriptor.
  if (record.GetDescriptor() != st.type) {
    return std::unexpected("data should be a slice of " + st.type->full_name() + ": record " + std::to_string(st.rows) +
                           " is " + record.GetDescriptor()->full_name());
  }
  for (size_t pos = 0; pos < st.wanted.size(); ++pos) {
    auto value = ValueOf(record, *st.wanted[pos], st.scratch);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto s = st.out->Cell(static_cast<int>(pos), static_cast<int>(st.rows), *value); !s) {
      return std::unexpected("could not write cell: " + s.error());
    }
  }
  // Counted once all cells are written, so rows() leaves out a record that failed midway.
  ++st.rows;
  return {};
}

std::size_t RecordSheet::rows() const { return state_->rows; }

Result<Rurove::model::File> RecordSheet::Finish(std::string_view name) {
  return FileOf(*state_->out, name, state_->rows);
}

Result<Rurove::model::File> Proto(std::string_view name, Rurove::model::Export kind, const Records* records,
                                  std::span<const std::string> columns) {
  // Comes first, so an unsupported kind is the error reported even when `records` is null.
  if (auto s = Written(kind); !s) return std::unexpected(std::move(s.error()));
  if (records == nullptr) return std::unexpected("data should be a slice");
  // Open walks the type again; walking it here reports a column error before the records are
  // checked or a workbook is created.
  if (auto walked = Walk(records->type, columns); !walked)
    return std::unexpected("could not get columns: " + walked.error());
  // Every record is checked before anything is written.
  for (size_t i = 0; i < records->rows.size(); ++i) {
    const pb::Message* row = records->rows[i];
    if (row == nullptr || row->GetDescriptor() != records->type) {
      return std::unexpected("data should be a slice of " + records->type->full_name() + ": record " +
                             std::to_string(i) + " is " + (row ? row->GetDescriptor()->full_name() : "nil"));
    }
  }
  auto sheet = RecordSheet::Open(kind, records->type, columns);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  for (const pb::Message* row : records->rows) {
    if (auto s = sheet->Add(*row); !s) return std::unexpected(std::move(s.error()));
  }
  return sheet->Finish(name);
}

}  // namespace exporter
