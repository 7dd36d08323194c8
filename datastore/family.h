// The record-family engine: list, single read, create or update, and delete, the same for
// every record kind. A family is a table of its columns, joins, search fields, statements and
// error nouns, plus hooks for the few steps that are truly its own.
//
//   const Family& f = WorkcodeFamily();
//   auto page = List<Workcode>(db, f, query);            // count, then the page
//   auto one = Get<Workcode>(db, f, 7);                    // NoRows kept inside the error
//   auto saved = Write(db, f, message, id);                // stamps, INSERT or UPDATE
//   auto record = WriteRecord(db, f, message);             // the same, answering the record
//   auto gone = Delete(db, f, 7);                          // a missing id succeeds
//
// Rows map to messages through the row mapper (reflection on the descriptor, column label to
// field name); there is no JSON in between.
//
// A family is built from its record's message type and its table (TableFamily): the schema's
// steps give the columns, their order, which take NULL and which are dates; the family adds
// only what is its own (search fields, joins, a list's aliased fields, hooks, a text that has
// always read otherwise). familysql_test holds every family's statements and texts to a record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/querybuilder.h"
#include "datastore/rowmap.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace datastore {

// The context texts of a family's errors; each is followed by ": " and the cause. Those with
// "%d" take the record's id there.
struct FamilyTexts {
  std::string list;        // "workcodes"                       (the builder refused)
  std::string count;       // "cannot count workcodes"          (the count statement failed)
  std::string count_read;  // "cannot get workcode count"       (its row did not read)
  std::string page;        // "cannot get workcodes"            (the page statement failed)
  std::string row;         // "cannot get workcode row"         (a row did not read, or none)
  std::string marshal;     // "cannot marshal json workcode row" (a family's own conversion)
  std::string update;      // "cannot update workcode %d"       (the read before an update)
  std::string create;      // "cannot create workcode"          (the write statement)
  std::string created_id;  // "cannot get created workcode ID"  (no id for the new row)
  std::string remove;      // "cannot delete workcode %d"

  // The usual texts from the family's noun and its plural.
  static FamilyTexts For(std::string_view noun, std::string_view plural);
};

// "cannot update workcode %d" with the id in place of "%d".
std::string WithId(std::string_view text, std::uint32_t id);

// One join clause of a family's list, as the family declares it: a list chooses its page's ids
// with only the joins that something names (a filter, the scope, the sort) or that may drop
// rows, and reads the details for those ids with the joins its fields read, or with all of them
// when those may match several rows for one id.
struct Join {
  std::string_view sql;    // "LEFT JOIN identity_group_map ON identity.id = identity_group_map.identity_id"
  std::string_view word;   // the name its columns go by: its table's, or the alias the clause gives
  std::string_view after;  // the word of the earlier join its condition reads; empty: the main table's
  // A LEFT JOIN keeps every row it starts from; any other join may drop some.
  bool outer = true;
  // It may match more than one row for one row it starts from.
  bool many = false;
  // For an inner join straight off the main table whose table holds at most one row for each
  // main row, each of them under an id that must be a main row's (a foreign key, or what every
  // write guarantees): that column ("identity.id"). A list that names nothing else of the main
  // table counts and chooses its ids from this table alone, under this column, since the join
  // keeps exactly this table's rows.
  std::string_view same_id = {};
};

// A list's joins of the memberships of the person `sql` names and of their groups: the
// memberships multiply the rows, each group is one.
inline constexpr Join MembershipJoin(std::string_view sql, std::string_view after) {
  return {sql, "identity_group_map", after, true, true};
}
inline constexpr Join kMembershipGroupJoin = {
    "LEFT JOIN identity_group ON identity_group_map.identity_group_id = identity_group.id", "identity_group",
    "identity_group_map"};

// The clauses one after the other, as a family's `joins` text.
std::string JoinText(std::span<const Join> joins);

struct Family {
  // The list: the builder's inputs (Part of every list) and the names it accepts.
  std::span<const std::string_view> fields;
  std::string_view from;   // "FROM workcode"
  std::string_view joins;  // possibly empty
  // `joins` clause by clause (JoinText of them is `joins`). Empty with `joins` given: every list
  // reads its ids through all the joins, as if each could drop and multiply rows.
  std::span<const Join> join_list;
  std::span<const std::string_view> search;
  KnownNames known;
  // The main table's columns a list may name bare although a join has the same name (see
  // QueryParams::own_columns); empty for most families.
  std::span<const std::string_view> own_columns;
  // Filters appended behind the caller's on every list (a fixed type, say). They are
  // ordinary filters of the request, numbered like the others.
  std::vector<Rurove::model::Filter> implicit_filters;
  // A condition of the family's own SQL text that every list and its count hold to (see
  // QueryParams::condition); empty for none.
  std::string_view condition;
  // The words of `join_list` that `condition` reads (none: it reads the main table alone).
  std::span<const std::string_view> condition_words;

  // The single read, one positional parameter: the id.
  std::string get_sql;
  // The write: INSERT without the id column, and UPDATE without its WHERE; " WHERE id = :id"
  // is appended. Both take their values as named parameters from the record's fields (see
  // Write below).
  std::string insert_sql;
  std::string update_sql;
  // The tables whose columns a write holds the record's fields to (CheckColumns) when the record
  // lies in more than the one the insert writes; empty: that one.
  std::span<const std::string_view> checked_tables;
  // The delete, one positional parameter: the id.
  std::string delete_sql;

  // Which NULL columns leave their field at its default instead of failing the read.
  ScanOptions scan;
  // The table has created_at and updated_at, and a write stamps them.
  bool stamped = false;
  // On update the message's id becomes the id written. Some families leave it as given.
  bool update_sets_message_id = true;
  // Its lists may take the caller's scope (see QueryParams::Scope): its joins reach what a scope
  // names.
  bool scopable = false;

  FamilyTexts texts;

  // A family's own steps. after_read runs on every message read from a row (list and single
  // read); its failure is reported under the marshal text. bind adjusts the named parameters
  // of a write after the engine has filled them from the message.
  Status (*after_read)(const Row& row, google::protobuf::Message& msg) = nullptr;
  Status (*bind)(const google::protobuf::Message& msg, Params& params) = nullptr;

  // The main table's columns that name a field of the record, in a family built from its
  // descriptor (TableFamily); empty in the others.
  std::span<const std::string_view> columns;
  // What the views above point at in a family built from its descriptor; shared by its copies.
  std::shared_ptr<const void> held;
};

// A joined table's known names: every column the schema's steps give it.
KnownNames::Table AllColumns(std::string_view table, std::string_view alias = {});

// A family of one table, built from its record's message type and the schema's steps, as most
// families are; the caller adds its search fields, joins and what else is its own. Its columns are the
// table's columns that name a field of the message, in the table's order: the list's fields
// ("table.column" with `qualified`) and known names, the single read ("... WHERE id = ?"), the
// write (every column but the id), the delete. A NULL reads as its field's default in the
// columns that take NULL; a table with created_at and updated_at is stamped; the texts are
// FamilyTexts::For the noun and its plural.
struct TableShape {
  const google::protobuf::Descriptor* type = nullptr;
  std::string_view table;
  std::string_view noun;
  std::string_view plural;
  bool qualified = false;
  // The tables its list joins, for its known names after the table's own.
  std::span<const KnownNames::Table> joined = {};
  // The list's fields when they are others than the columns (joined tables' columns under
  // aliases, say); its known names take their aliases.
  std::span<const std::string_view> fields = {};
  // The record's fields that no column of the table holds, by the family's choice (what a join
  // or the family's own step fills, say). Every other field must have its column in each
  // dialect's steps, or the family fails to build.
  std::span<const std::string_view> not_stored = {};
};
Family TableFamily(const TableShape& shape);

// The tables whose columns a write of the family's record is checked against: its
// checked_tables, or the table its insert writes.
std::vector<std::string_view> CheckedTables(const Family& f);

// "SELECT <fields> <from>[ <joins>] WHERE <where>", for the single read of a family.
std::string SelectWhere(std::span<const std::string_view> fields, std::string_view from, std::string_view joins,
                        std::string_view where);

// "table.column as 'into.column'": a joined column read into the nested record `into`.
std::string NestedColumn(std::string_view table, std::string_view column, std::string_view into);

// "INSERT INTO t (a, b) VALUES (:a, :b)" and "UPDATE t SET a = :a, b = :b".
std::string InsertNamed(std::string_view table, std::span<const std::string_view> columns);
std::string UpdateNamed(std::string_view table, std::span<const std::string_view> columns);

// The largest reply a call may carry when it asks for nothing smaller (a gRPC message's).
inline constexpr std::size_t kAnyReplySize = 2147483647;

// What a list's records take in the reply that carries them, each as one element of a repeated
// message field (tag, length, record). Passing `max_bytes` fails with ErrorKind::TooLarge and
// the text "received message larger than max (<bytes so far> vs. <max_bytes>)", so that a list
// stops reading there instead of after building every row.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t max_bytes) : max_(max_bytes) {}
  // The reply's other fields (the total, say), counted once.
  Status AddBytes(std::size_t bytes);
  Status Add(const google::protobuf::Message& record);
  std::size_t used() const { return used_; }

 private:
  std::size_t max_;
  std::size_t used_ = 0;
};

template <class M>
struct Page {
  std::vector<M> data;
  std::int32_t total = 0;
};

// The first text of the record, or of a record it holds, that its parser checks (a proto3 string
// field's) and that is not UTF-8, named by its field names ("credentials.passwords.username");
// empty when every one is.
std::string NonUtf8Field(const google::protobuf::Message& record);

namespace detail {

// The main table's word: the last word of a family's `from` text.
std::string_view FromWord(std::string_view from);

// Records kept as their wire bytes, one after the other; a record whose text would not parse
// back (not UTF-8) is kept as a message instead.
class PackedRecords {
 public:
  void Add(const google::protobuf::Message& record);
  std::size_t size() const { return ends_.size(); }
  Status Read(std::size_t i, google::protobuf::Message& record) const;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
  std::map<std::size_t, std::unique_ptr<google::protobuf::Message>> kept_;
};

// The records of a long page are kept as messages only until they take kKeptBytes of the reply;
// the rest wait as their bytes, which take many times less memory, until the page is known to
// fit (a page refused for its size costs no more than its reply would have).
inline constexpr std::size_t kKeptBytes = 64 * 1024;

}  // namespace detail

// A page's records as a list reads them, within what its reply may carry (ReplyBudget), each
// read straight into its place: the page's own vector, or the repeated field of the reply that
// carries them (Into), so that no record is copied or moved after its row. Only a reply of
// bounded size packs its records: one that may carry anything keeps them as messages, with room
// made for all of them once the total is known.
template <class M>
class PageRecords {
 public:
  explicit PageRecords(std::size_t max_bytes) : budget_(max_bytes), bounded_(max_bytes < kAnyReplySize) {}
  // The records go at the end of `into`, which the caller owns.
  PageRecords(std::size_t max_bytes, google::protobuf::RepeatedPtrField<M>& into) : PageRecords(max_bytes) {
    into_ = &into;
  }

  // Room for a page of `limit` out of `total`, made once, so that a long list does not move its
  // records as it grows. A bounded reply makes none: its page may be refused, and the end makes
  // the room exactly.
  void Reserve(std::int32_t total, std::uint32_t limit) {
    if (reserved_ || bounded_) return;
    reserved_ = true;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(total, 0)), limit);
    if (into_)
      into_->Reserve(static_cast<int>(std::min<std::size_t>(into_->size() + n, kMaxRepeated)));
    else
      data_.reserve(n);
  }

  // The message to read the next record into, empty.
  M& Next() {
    if (packing_) {
      scratch_.Clear();
      last_ = &scratch_;
    } else {
      last_ = into_ ? into_->Add() : &data_.emplace_back();
    }
    return *last_;
  }
  // Counts the record just read into Next()'s message: past the budget, TooLarge.
  Status Added() {
    if (auto s = budget_.Add(*last_); !s) return s;
    if (packing_)
      packed_.Add(scratch_);
    else
      packing_ = bounded_ && budget_.used() > detail::kKeptBytes;
    return {};
  }
  // Every record read, in order: into the vector answered, or into the field given.
  Result<std::vector<M>> Take() {
    data_.reserve(data_.size() + packed_.size());
    if (auto s = Unpack([this]() -> M& { return data_.emplace_back(); }); !s)
      return std::unexpected(std::move(s.error()));
    return std::move(data_);
  }
  Status Finish() {
    into_->Reserve(static_cast<int>(std::min<std::size_t>(into_->size() + packed_.size(), kMaxRepeated)));
    return Unpack([this]() -> M& { return *into_->Add(); });
  }

 private:
  static constexpr std::size_t kMaxRepeated = 0x7fffffff;
  template <class Add>
  Status Unpack(Add add) {
    for (std::size_t i = 0; i < packed_.size(); ++i)
      if (auto s = packed_.Read(i, add()); !s) return s;
    packed_ = {};
    return {};
  }

  ReplyBudget budget_;
  bool bounded_;
  bool reserved_ = false;
  std::vector<M> data_;
  google::protobuf::RepeatedPtrField<M>* into_ = nullptr;
  M* last_ = nullptr;
  bool packing_ = false;
  M scratch_;
  detail::PackedRecords packed_;
};

// A page's records as the wire form of the reply that carries them, appended to `out`: each one
// element of the reply's repeated field `field` (tag, length, record), within what the reply may
// carry (ReplyBudget, counting the bytes a reply of messages would take).
class WireRecords {
 public:
  WireRecords(std::size_t max_bytes, int field, std::string& out)
      : budget_(max_bytes), max_(max_bytes), field_(field), out_(out) {}
  // Where the next record's bytes go, empty.
  std::string& Next() {
    record_.clear();
    return record_;
  }
  // Frames the record just written into Next()'s bytes: past the budget, TooLarge. Once a few
  // records tell their size, room is made for the page of `limit` out of `total` at once.
  Status Added(std::int32_t total, std::uint32_t limit);
  // The record of a message instead, for a row that only a message reads.
  Status Added(const google::protobuf::Message& record, std::int32_t total, std::uint32_t limit);

 private:
  ReplyBudget budget_;
  std::size_t max_;
  int field_;
  std::string& out_;
  std::string record_;
  std::size_t records_ = 0;
};

// Scope conditions for a list, kept apart from the request (see QueryParams::Scope).
using Scope = std::optional<std::vector<Rurove::model::Filter>>;

namespace detail {

// List reading: build, count, then the page row by row: the count into `total`, then each row
// of the page to `visit` as it is read. A failure of `visit` stops the read and is the answer as
// it is. The page's ids come first (filters, scope and sort, paged on the ids alone), then
// its rows, read for a chunk of ids at a time in the page's order. Where the fields gather
// several rows of one id, those rows are held to the builder's own conditions, so that a filter
// on a joined table narrows what each row gathers as before; otherwise each id is one row, which
// its choice held to them already. The rows and their order are those of the builder's page
// statement.
Status EachListRow(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                   std::int32_t& total, const std::function<Status(const Row&)>& visit);

// The builder's statements of a family's list, and those EachListRow derives from them.
Result<BuiltQuery> BuildList(const Family& f, const Rurove::model::Query& query, const Scope& scope);

struct ListStatements {
  std::string count;  // the total
  std::string ids;    // the page's ids in the page's order, under ":start" and ":limit"
  Params bind;        // the parameters of all three
  // The rows of `n` ids, bound as IdName(0) .. IdName(n - 1), in the order given.
  std::string Details(std::size_t n) const;
  static std::string IdName(std::size_t i);

  std::string details_head;  // up to the list of ids
  std::string main_id;       // "workcode.id"
  // The rows of one id are several, gathered by the fields; otherwise each id is one row.
  bool grouped_details = true;
  // The page is in the order of its ids, which the rows then keep by themselves.
  bool by_id = false;
  // `ids` gathers the matches' rows by id (a join that gives several for one) and `count`
  // counts the same ids: every match is looked up by both.
  bool grouped_ids = false;
  // For a page in id order chosen from the main table alone: `ids` walking the table in id
  // order without the filter's index (SQLite), and the span of the table's ids. Empty otherwise.
  std::string ids_in_id_order;
  std::string id_span;
};
Result<ListStatements> PlanList(const Family& f, const BuiltQuery& built);

// Whether a page of `count` matches, `start` and `limit` of a table whose ids span `span`, is
// read faster walking the table in id order than through the filter's index and a sort: the walk
// reads about (start + limit) * span / count rows, the index count entries and sorts them, and
// each entry costs the walk several rows. The matches must also be a large share of the table,
// since spread unevenly the walk may read all of it.
bool WalkInIdOrder(std::int64_t count, std::int64_t start, std::int64_t limit, std::int64_t span);

// A grouped list on SQLite (ListStatements::grouped_ids) is read in one pass: `ids` gathers and
// sorts every match, as its count does again, so all of its ids are read (`bind` takes no
// limit), their number is the total, and the page is cut from them. Looking each match up once
// instead of twice matters most where the store is large: the lookups of the bigger tables are
// what grows faster than the matches. Empty for any other list, which keeps its count.
struct AllIds {
  Params bind;
  std::size_t start = 0, limit = 0;
};
std::optional<AllIds> AllIdsOnce(const Executor& db, const ListStatements& plan);

// How many ids one statement of a list's rows takes.
inline constexpr std::size_t kListChunk = 500;

// While one lives, the lists of this thread run the builder's own count and page statements as
// they are, one grouped statement for the whole page: the reference that tests and benchmarks
// compare the paged reading with.
class BuilderStatementsOnThisThread {
 public:
  BuilderStatementsOnThisThread();
  ~BuilderStatementsOnThisThread();
  BuilderStatementsOnThisThread(const BuilderStatementsOnThisThread&) = delete;
  BuilderStatementsOnThisThread& operator=(const BuilderStatementsOnThisThread&) = delete;

 private:
  bool before_;
};
// One row into a message: scan, then the family's own step.
// `scanner`, when given, carries the column matching from row to row of one result.
Status ReadRow(const Family& f, const Row& row, google::protobuf::Message& msg, RowScanner* scanner = nullptr);
Status ReadOne(Executor& db, const Family& f, std::uint32_t id, google::protobuf::Message& msg);

// The rows of a family's list into `records`; the total into `total`.
template <class M>
Status ListRows(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                std::int32_t& total, PageRecords<M>& records) {
  RowScanner scanner(f.scan);
  return EachListRow(db, f, query, scope, total, [&](const Row& r) -> Status {
    records.Reserve(total, query.limit());
    if (auto read = ReadRow(f, r, records.Next(), &scanner); !read) return read;
    return records.Added();
  });
}
}  // namespace detail

// List reading: the total of the matching records and one page of them. A row that does not
// read fails the whole list, and so does a page whose records pass `max_bytes` (ReplyBudget),
// as soon as they do.
template <class M>
Result<Page<M>> List(Executor& db, const Family& f, const Rurove::model::Query& query,
                     const Scope& scope = std::nullopt, std::size_t max_bytes = kAnyReplySize) {
  Page<M> out;
  PageRecords<M> records(max_bytes);
  if (auto s = detail::ListRows(db, f, query, scope, out.total, records); !s)
    return std::unexpected(std::move(s.error()));
  auto data = records.Take();
  if (!data) return std::unexpected(std::move(data.error()));
  out.data = std::move(*data);
  return out;
}

// List, its records appended to `into` (a reply's repeated field) as they are read, answering
// the total. On failure `into` may hold part of the page.
template <class M>
Result<std::int32_t> ListInto(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                              std::size_t max_bytes, google::protobuf::RepeatedPtrField<M>& into) {
  std::int32_t total = 0;
  PageRecords<M> records(max_bytes, into);
  if (auto s = detail::ListRows(db, f, query, scope, total, records); !s) return std::unexpected(std::move(s.error()));
  if (auto s = records.Finish(); !s) return std::unexpected(std::move(s.error()));
  return total;
}

// List, its records appended to `out` as the wire form of the reply that carries them
// (WireRecords), each as the row reader writes it, answering the total: a row that only a
// message reads (the family's after_read, say) is read into one like `prototype` and written
// from it. The bytes parse to the records List answers.
Result<std::int32_t> ListWire(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                              std::size_t max_bytes, const google::protobuf::Message& prototype, int field,
                              std::string& out);

// List reading record by record: the total into `total`, then each record of the page to `visit`
// as it is read, in one message that the next record reuses, so that nothing of the page is
// held. A row that does not read, or a failure of `visit`, stops the read and is its answer.
template <class M>
Status EachRecord(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                  std::int32_t& total, const std::function<Status(M&)>& visit) {
  M record;
  RowScanner scanner(f.scan);
  return detail::EachListRow(db, f, query, scope, total, [&](const Row& r) -> Status {
    record.Clear();
    if (auto read = detail::ReadRow(f, r, record, &scanner); !read) return read;
    return visit(record);
  });
}

// The single read by id; a missing row fails with NoRows inside the row text.
template <class M>
Result<M> Get(Executor& db, const Family& f, std::uint32_t id) {
  M m;
  if (auto s = detail::ReadOne(db, f, id, m); !s) return std::unexpected(std::move(s.error()));
  return m;
}

// Create (no id) or update (with id) from a message, following the family's stamping rules;
// msg comes back with its id and stamps filled in. An update locks its row (LockRecord) and reads
// it in one transaction with the write (Executor::Write), so two writers of one record end as one of
// them wrote it. The write's named parameters are the
// message's fields under their names (row mapper: text as text, empty text included, enums
// and bools as numbers, an absent timestamp as NULL), adjusted by the family's bind hook, and
// ":id" on update. With `stored`, an update the caller has locked and read in `db`, its
// transaction: WriteLocked.
Status Write(Executor& db, const Family& f, google::protobuf::Message& msg, std::optional<std::uint32_t> id,
             const google::protobuf::Message* stored = nullptr);

// The named parameters a write binds for `msg` (MessageParams): a time stamp outside what the
// columns hold (years 1..9999) is bound as NULL, not refused, so that a record sent with one is
// stored without it rather than lost.
Result<Params> WriteParams(const google::protobuf::Message& msg);

// Write's update of a record that the caller has locked and read already in its transaction `tx`
// (LockRecord, then Get): the write alone, nothing locked or read again. `stored` is what it
// read, of msg's type, whose creation stamp a stamped family keeps; a family without stamps
// reads nothing of it and takes null.
Status WriteLocked(Executor& tx, const Family& f, google::protobuf::Message& msg, std::uint32_t id,
                   const google::protobuf::Message* stored);

// Write, answering the record as the store has it after the write.
template <class M>
Result<M> WriteRecord(Executor& db, const Family& f, M m, std::optional<std::uint32_t> id = std::nullopt,
                      const M* stored = nullptr) {
  if (auto s = Write(db, f, m, id, stored); !s) return std::unexpected(std::move(s.error()));
  return m;
}

// Hard delete by id; a missing id succeeds.
Status Delete(Executor& db, const Family& f, std::uint32_t id);

// Lower-case hex of the SHA-256 digest of `data`; `failure` is the text when hashing fails.
Result<std::string> Sha256Hex(std::string_view data, std::string_view failure);

// LockRow on the family's own table (the last word of `from`); a failure inside `context`.
Result<bool> LockRecord(Executor& tx, const Family& f, std::uint32_t id, std::string_view context);

}  // namespace datastore
