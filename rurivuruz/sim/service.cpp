/*
 * Serves the simulator's gRPC API over TLS on a loopback address. Each RPC runs its body through
 * one wrapper that turns a thrown Failure into a gRPC status and logs the outcome, so bodies
 * validate, call the store and fill the response. The services share one Store, except the status
 * service, which needs none. Fingerprints, tags and passwords go through a common list template;
 * terminals also go through a BioStar 2 driver on a simulated SDK. Startup checks the address,
 * blocks the stop signals, builds the services and the server, then waits for a signal to shut
 * down.
 */
#include "rurivuruz/sim/service.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <type_traits>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurivuruz/api/fingerprints/fingerprints.grpc.pb.h"
#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/images/images.grpc.pb.h"
#include "Rurivuruz/api/passwords/passwords.grpc.pb.h"
#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "Rurivuruz/api/tags/tags.grpc.pb.h"
#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "api/offered.h"
#include "internal/pkg/text/text.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/bs2.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/sim/bs2_device.h"
#include "rurivuruz/sim/failure.h"
#include "rurivuruz/sim/files.h"
#include "rurivuruz/sim/images.h"
#include "rurivuruz/sim/password_hash.h"

#ifndef RURIVURUZ_SIM_VERSION
// Used when the build defines no version. GetVersion reads three numbers joined by dots from it,
// so a definition has to keep that form.
#define RURIVURUZ_SIM_VERSION "0.0.0"
#endif

namespace sim {
namespace {

namespace api = ::Rurivuruz::api;
using google::protobuf::Empty;
using google::protobuf::Timestamp;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Code is added. The return after it covers a value outside the enumeration.
StatusCode ToGrpc(Code c) {
  switch (c) {
    case Code::kInvalidArgument: return StatusCode::INVALID_ARGUMENT;
    case Code::kNotFound: return StatusCode::NOT_FOUND;
    case Code::kAlreadyExists: return StatusCode::ALREADY_EXISTS;
    case Code::kPermissionDenied: return StatusCode::PERMISSION_DENIED;
    case Code::kFailedPrecondition: return StatusCode::FAILED_PRECONDITION;
    case Code::kUnavailable: return StatusCode::UNAVAILABLE;
    case Code::kUnimplemented: return StatusCode::UNIMPLEMENTED;
    case Code::kInternal: return StatusCode::INTERNAL;
  }
  return StatusCode::UNKNOWN;
}

// One request log line on stderr per call: time, method, outcome.
void LogCall(const char* method, const Status& s) {
  std::time_t t = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // The line is put together first and written in one insertion, not in pieces between which the
  // lines of other calls could fall.
  std::ostringstream line;
  line << when << " " << method << " " << (s.ok() ? "OK" : std::to_string(s.error_code()));
  if (!s.ok()) line << " " << s.error_message();
  line << "\n";
  std::cerr << line.str() << std::flush;
}

// Runs one RPC body; a Failure becomes its status, anything else INTERNAL with its text.
template <class F>
Status Call(const char* method, F&& body) {
  Status s;
  try {
    body();
  } catch (const Failure& f) {
    // What the body had already put into the response does not reach the caller: gRPC answers a
    // failed unary call with its status alone.
    s = Status(ToGrpc(f.code()), f.what());
  } catch (const std::exception& e) {
    s = Status(StatusCode::INTERNAL, e.what());
  }
  LogCall(method, s);
  return s;
}

// Does not return, so the code after a failed check can rely on the value, as ReadQuery does when
// it uses the iterator of the operator it looked up.
[[noreturn]] void Invalid(const std::string& text) { throw Failure(Code::kInvalidArgument, text); }

// The fields of `m` without which a call is refused (the list the API description marks
// required), in field order: "<what> <field> is required" for the first that holds nothing.
void RequireListed(const google::protobuf::Message& m, const std::string& what) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // Compared by full name, which includes the message, so a field of the same short name in
    // another message is not taken for a required one.
    if (std::find(std::begin(::api::kRequiredFields), std::end(::api::kRequiredFields), f->full_name()) ==
        std::end(::api::kRequiredFields))
      continue;
    // Repeated fields are asked for their size because HasField does not accept them. For a plain
    // field without presence HasField is false at the default value, so a zero or an empty string
    // counts as missing.
    if (f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f)) continue;
    // With "tag" as what and a field called number the text is "tag number is required"; with an
    // empty what it starts at the field name.
    Invalid((what.empty() ? std::string() : what + " ") + std::string(f->name()) + " is required");
  }
}

void Now(Timestamp* ts) { ts->set_seconds(NowSeconds()); }

// Hands its argument back so that the check can stand inside the call that uses the code. The
// result refers to the caller's string and lives no longer than that.
const std::string& RequireCode(const std::string& code) {
  if (code.empty()) Invalid("code is required");
  return code;
}

// Returned and not thrown, so the throw stands in the caller and its end of the path is plain to
// see there.
Failure NoIdentification(const std::string& code) {
  return Failure(Code::kNotFound, "identification " + code + " not found");
}

// Codes are usually user ids in decimal: those sort as numbers, everything else as text.
bool CodeLess(const std::string& a, const std::string& b) {
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  if (digits(a) && digits(b)) {
    // Drops leading zeros but keeps the last digit: "007" becomes "7", and "000", where no other
    // digit is found, becomes "0".
    auto strip = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size() - 1)); };
    std::string x = strip(a), y = strip(b);
    // Without leading zeros the longer number is the greater one, so "9" comes before "10".
    // Comparing lengths and then text needs no conversion, so a code of many digits cannot
    // overflow.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  // Numbers of equal value come here too: "07" and "7" are both 7, and the text puts "07" first,
  // so two different codes do not count as equal.
  return a < b;
}

// ---- identification lists ----

struct Condition {
  // One of the values on the right side of ReadQuery's operator table, not the caller's spelling.
  // Matches compares with these names and takes whatever is left as "in".
  std::string op;
  std::string value;
};

// Reads the filters and sorters of a query, both its lists and its JSON texts. Identifications
// have one listable property, "code".
void ReadQuery(const rmodel::Query& q, std::vector<Condition>* conditions, std::vector<bool>* descending) {
  auto add_filter = [&](const std::string& property, const std::string& value, const std::string& op) {
    // The property is checked before the value, so a filter on another property is refused even
    // when its value is empty.
    if (property != "code") Invalid("cannot filter identifications by \"" + property + "\": only \"code\"");
    if (value.empty()) return;  // an empty value switches the filter off
    // Maps the accepted spellings to the names Matches knows. The lookup is in lower case, so
    // "LIKE" and "Eq" work too, and a filter without an operator is a "like".
    static const std::map<std::string, std::string> ops = {
        {"", "like"}, {"like", "like"}, {"=", "="},   {"==", "="},   {"eq", "="},  {"!=", "!="},
        {"<>", "!="}, {"neq", "!="},    {"<", "<"},   {"lt", "<"},   {"<=", "<="}, {"lte", "<="},
        {">", ">"},   {"gt", ">"},      {">=", ">="}, {"gte", ">="}, {"in", "in"}};
    auto it = ops.find(text::ToLower(op));
    if (it == ops.end()) Invalid("unknown filter operator \"" + op + "\"");
    conditions->push_back({it->second, value});
  };
  auto add_sort = [&](const std::string& property, const std::string& direction) {
    if (property != "code") Invalid("cannot sort identifications by \"" + property + "\": only \"code\"");
    const std::string d = text::ToLower(direction);
    if (d != "" && d != "asc" && d != "desc") Invalid("unknown sort direction \"" + direction + "\"");
    // An empty direction sorts ascending. Entries keep the order in which they were read, which
    // matters because GetIdentifications takes the first one.
    descending->push_back(d == "desc");
  };
  auto each = [](const std::string& text, const char* what, const auto& fn) {
    if (text.empty()) return;
    // With exceptions switched off, a bad text gives a discarded value, which becomes an
    // INVALID_ARGUMENT on the next line. A thrown parse error would leave Call as INTERNAL.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) Invalid(std::string(what) + " is not JSON");
    // A single object counts as a list of one, so {"property":"code","value":"12"} works without
    // brackets.
    if (j.is_object()) j = nlohmann::json::array({j});
    if (!j.is_array()) Invalid(std::string(what) + " must be a JSON array of objects");
    for (const auto& o : j) {
      if (!o.is_object()) Invalid(std::string(what) + " must be a JSON array of objects");
      auto str = [&](const char* key) {
        auto it = o.find(key);
        // A missing key and a null both read as an empty text, which gives the default operator or
        // direction, and for a value switches the filter off.
        if (it == o.end() || it->is_null()) return std::string();
        if (it->is_string()) return it->get<std::string>();
        // Other types are taken by their JSON text: a value of 12 without quotes filters by "12".
        return it->dump();
      };
      fn(str);
    }
  };
  // The typed lists are read before the JSON texts. For filters the order has no effect, as they
  // must all hold, but a sorter of the list takes precedence over one of the JSON text.
  for (const auto& f : q.filters()) add_filter(f.property(), f.value(), f.operator_());
  each(q.filter(), "filter", [&](const auto& str) { add_filter(str("property"), str("value"), str("operator")); });
  for (const auto& s : q.sorters()) add_sort(s.property(), s.direction());
  each(q.sort(), "sort", [&](const auto& str) { add_sort(str("property"), str("direction")); });
}

bool Matches(const std::string& code, const Condition& c) {
  // The one comparison that ignores case and accepts a part of the code: "12" finds "3124".
  if (c.op == "like") return text::ToLower(code).find(text::ToLower(c.value)) != std::string::npos;
  // Exact text, unlike the order below: "007" does not equal "7", though CodeLess ranks both by
  // the number 7.
  if (c.op == "=") return code == c.value;
  if (c.op == "!=") return code != c.value;
  if (c.op == "<") return CodeLess(code, c.value);
  // The two inclusive operators are the negation of the opposite strict one, so they follow the
  // same number order: "9" is <= "10".
  if (c.op == "<=") return !CodeLess(c.value, code);
  if (c.op == ">") return CodeLess(c.value, code);
  if (c.op == ">=") return !CodeLess(code, c.value);
  // Items are compared as they stand between the commas, with their blanks: "1, 2" holds "1" and "
  // 2", and the second does not match the code "2".
  std::stringstream in(c.value);  // "in": a comma-separated list
  for (std::string item; std::getline(in, item, ',');) {
    if (item == code) return true;
  }
  return false;
}

// The secret of the stored password of that user name (of that domain too, when one matches
// both); empty when there is none.
std::string StoredSecret(const std::vector<Entry>& stored, const rmodel::Password& wanted) {
  // The fallback when the domain matches nowhere. With the same user name stored for domains A and
  // B in that order, a password for B gets the secret of B, and one for C gets that of A.
  const Entry* first = nullptr;
  for (const Entry& e : stored) {
    rmodel::Password p;
    // A record that cannot be parsed is passed over, so it does not stop the identification from
    // being written again.
    if (!p.ParseFromString(e.record) || p.username() != wanted.username()) continue;
    if (p.domain() == wanted.domain()) return e.secret;
    if (first == nullptr) first = &e;
  }
  return first != nullptr ? first->secret : std::string();
}

// Turns an identification into its stored parts, hashing password texts. A password without a
// text for a user name the identification already has keeps its stored secret: texts are never
// answered, so a record read, edited and written back carries none. Timestamps the caller left
// unset are stamped now.
PreparedIdentification Prepare(rmodel::Identification id, const std::string& code, const std::vector<Entry>& stored) {
  PreparedIdentification p;
  p.code = code;
  // Copied out before the credentials are cleared, as the loops below still need them. The record
  // then holds neither code nor credentials: these travel in fields of their own and would
  // otherwise be stored twice.
  rmodel::Credentials creds = id.credentials();
  id.clear_credentials();
  id.clear_code();
  p.record = id.SerializeAsString();
  // Generic over the three credential types, which have the same two timestamp fields. The loops
  // take copies of the entries, so stamping changes no list that is being walked.
  auto stamp = [](auto& m) {
    if (!m.has_created_at()) Now(m.mutable_created_at());
    if (!m.has_updated_at()) Now(m.mutable_updated_at());
  };
  for (auto fp : creds.fingerprints()) {
    stamp(fp);
    p.fingerprints.push_back({fp.SerializeAsString(), ""});
  }
  for (auto tag : creds.tags()) {
    stamp(tag);
    p.tags.push_back({tag.SerializeAsString(), ""});
  }
  for (auto pw : creds.passwords()) {
    stamp(pw);
    // Three cases: a text is hashed; a user name without a text takes over the stored secret; with
    // neither, HashPassword gives an empty secret, which no password matches.
    std::string secret =
        pw.password().empty() && !pw.username().empty() ? StoredSecret(stored, pw) : HashPassword(pw.password());
    // Must come before the record is serialised, or the text would be stored with it. The digest
    // is set from the secret and so replaces what the caller sent in that field.
    pw.clear_password();
    pw.set_digest(StoredDigest(secret));
    p.passwords.push_back({pw.SerializeAsString(), std::move(secret)});
  }
  return p;
}

class IdentificationsService final : public api::Identifications::Service {
 public:
  explicit IdentificationsService(Store& s) : store_(s) {}

  Status GetIdentifications(ServerContext*, const rmodel::Query* q, api::GetIdentificationsResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/GetIdentifications", [&] {
      // Filled in full before the store is read, so a bad filter or sorter fails the call without
      // that work.
      std::vector<Condition> conditions;
      std::vector<bool> descending;
      ReadQuery(*q, &conditions, &descending);
      auto all = store_.Identifications();
      std::vector<rmodel::Identification> hits;
      for (auto& id : all) {
        // Conditions are joined by "and"; with no condition all_of is true and the identification
        // is a hit.
        if (std::all_of(conditions.begin(), conditions.end(),
                        [&](const Condition& c) { return Matches(id.code(), c); })) {
          hits.push_back(std::move(id));
        }
      }
      // The first sorter decides and further ones have no effect, since code is the one property
      // to sort by. Without a sorter the order is ascending.
      const bool desc = !descending.empty() && descending.front();
      std::sort(hits.begin(), hits.end(), [desc](const auto& a, const auto& b) {
        return desc ? CodeLess(b.code(), a.code()) : CodeLess(a.code(), b.code());
      });
      // Counted before the page is cut out, so a caller can work out the number of pages from it.
      r->set_total(static_cast<uint32_t>(hits.size()));
      uint64_t offset = q->start();
      // Pages count from 1: page 3 with a limit of 20 starts at 40. A start other than 0 takes
      // precedence over the page, and without a limit the page is ignored. The product is made in
      // 64 bits, as two 32-bit values could exceed 32.
      if (offset == 0 && q->page() > 1 && q->limit() > 0) offset = uint64_t{q->page() - 1} * q->limit();
      uint64_t end = q->limit() > 0 ? offset + q->limit() : hits.size();
      // An offset behind the last hit runs the loop zero times: the answer is an empty page that
      // still carries the total. A limit of 0 runs to the end.
      for (uint64_t i = offset; i < std::min<uint64_t>(end, hits.size()); ++i) *r->add_data() = std::move(hits[i]);
    });
  }

  Status GetIdentification(ServerContext*, const api::GetIdentificationRequest* q,
                           api::GetIdentificationResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/GetIdentification", [&] {
      auto id = store_.FindIdentification(RequireCode(q->code()));
      if (!id) throw NoIdentification(q->code());
      *r->mutable_data() = std::move(*id);
    });
  }

  Status SetIdentifications(ServerContext*, const api::SetIdentificationsRequest* q,
                            api::SetIdentificationsResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/SetIdentifications", [&] {
      std::vector<PreparedIdentification> list;
      // The whole list is prepared before the store is touched, so an entry without a code refuses
      // the request with nothing written. The position in the message counts from 0.
      for (int i = 0; i < q->data_size(); ++i) {
        if (q->data(i).code().empty()) Invalid("identification " + std::to_string(i) + " of the list has no code");
        const std::string& code = q->data(i).code();
        // The stored passwords have to be read before the write replaces them, as Prepare takes
        // secrets over from them.
        list.push_back(Prepare(q->data(i), code, StoredPasswords(code)));
      }
      store_.PutIdentifications(list);
      // Answers what the store holds now and not what was sent, so the caller sees stamped times
      // and digests. An entry that is gone by then is left out, and the total counts those
      // answered.
      for (const auto& p : list) {
        auto id = store_.FindIdentification(p.code);
        if (id) *r->add_data() = std::move(*id);
      }
      r->set_total(r->data_size());
    });
  }

  Status SetIdentification(ServerContext*, const api::SetIdentificationRequest* q,
                           api::SetIdentificationResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/SetIdentification", [&] {
      // The code of the request names the record; the body's own code only stands in for it.
      const std::string code = RequireCode(q->code().empty() ? q->data().code() : q->code());
      store_.PutIdentifications({Prepare(q->data(), code, StoredPasswords(code))});
      auto id = store_.FindIdentification(code);
      // The write and this read are two separate calls to the store, so a delete by another
      // request can fall between them.
      if (!id) throw Failure(Code::kInternal, "identification " + code + " vanished while it was written");
      *r->mutable_data() = std::move(*id);
    });
  }

  Status DeleteIdentification(ServerContext*, const api::DeleteIdentificationRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Identifications/DeleteIdentification", [&] {
      if (!store_.DeleteIdentification(RequireCode(q->code()))) throw NoIdentification(q->code());
    });
  }

  Status GetIdentificationsSummaryCredentials(ServerContext*, const Empty*,
                                              api::GetIdentificationsSummaryCredentialsResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentials", [&] {
      // The order is fingerprints, tags, passwords, the same as the names in Summary; the two must
      // be changed together.
      uint32_t counts[3] = {0, 0, 0};
      for (const auto& id : store_.Identifications()) {
        counts[0] += id.credentials().fingerprints_size();
        counts[1] += id.credentials().tags_size();
        counts[2] += id.credentials().passwords_size();
      }
      Summary(counts, r->mutable_data());
      // This is 3 even for an empty store, because Summary adds a line for a kind with a count of
      // 0 as well. It is the number of lines, not of credentials.
      r->set_total(r->data_size());
    });
  }

  Status GetIdentificationsSummaryCredentialCodes(ServerContext*, const Empty*,
                                                  api::GetIdentificationsSummaryCredentialCodesResponse* r) override {
    return Call("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentialCodes", [&] {
      auto all = store_.Identifications();
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return CodeLess(a.code(), b.code()); });
      for (const auto& id : all) {
        auto* line = r->add_data();
        line->set_code(id.code());
        uint32_t counts[3] = {static_cast<uint32_t>(id.credentials().fingerprints_size()),
                              static_cast<uint32_t>(id.credentials().tags_size()),
                              static_cast<uint32_t>(id.credentials().passwords_size())};
        Summary(counts, line->mutable_summary());
      }
      r->set_total(r->data_size());
    });
  }

 private:
  std::vector<Entry> StoredPasswords(const std::string& code) {
    // An identification that is not stored yet has no list; it reads as empty, so a new record
    // simply finds no secret to keep.
    return store_.Credentials(code, Kind::kPassword).value_or(std::vector<Entry>{});
  }
  static void Summary(const uint32_t counts[3], google::protobuf::RepeatedPtrField<rmodel::SummaryCredentials>* out) {
    static const char* names[3] = {"fingerprints", "tags", "passwords"};
    for (int i = 0; i < 3; ++i) {
      auto* s = out->Add();
      s->set_name(names[i]);
      s->set_count(counts[i]);
    }
  }

  // Not owned: the store must outlive the service, which Serve ensures by taking it from its own
  // caller.
  Store& store_;
};

// ---- credential lists ----

// The parts that the fingerprint, tag and password services share: lists of one kind of record,
// addressed by position from 0; a create appends, a delete closes the gap.
template <class T>
class CredentialList {
 public:
  // The noun goes into the NOT_FOUND texts, as in "tag 2 of identification 12 not found".
  CredentialList(Store& s, Kind kind, std::string noun) : store_(s), kind_(kind), noun_(std::move(noun)) {}

  std::vector<T> All(const std::string& code) {
    // No list at all means that the identification is unknown and is NOT_FOUND; a known one
    // without credentials of this kind gives an empty list.
    auto entries = store_.Credentials(RequireCode(code), kind_);
    if (!entries) throw NoIdentification(code);
    std::vector<T> out;
    for (const Entry& e : *entries) out.push_back(ParseEntry(e));
    return out;
  }

  T One(const std::string& code, uint32_t index) {
    // Reads and parses the full list, so the position means the same here as in the answer of All.
    auto all = All(code);
    if (index >= all.size()) throw Missing(code, index);
    return all[index];
  }

  // record is stored as given, with created_at and updated_at stamped now.
  T Create(const std::string& code, T record, std::string secret) {
    RequireCode(code);
    Now(record.mutable_created_at());
    Now(record.mutable_updated_at());
    // Sets the digest before the record is serialised below, so the stored record and the returned
    // one carry the same.
    Seal(record, secret);
    // The function moves the secret into the new entry, so it counts on being run once.
    store_.EditCredentials(code, kind_, true, [&](std::vector<Entry>& list) {
      list.push_back({record.SerializeAsString(), std::move(secret)});
    });
    return record;
  }

  // Replaces the entry, keeping its creation time; an empty secret keeps the stored one.
  T Update(const std::string& code, uint32_t index, T record, std::string secret) {
    RequireCode(code);
    store_.EditCredentials(code, kind_, false, [&](std::vector<Entry>& list) {
      // Checked inside the edit, against the list that is about to change. A check made beforehand
      // could be outdated by a delete from another call.
      if (index >= list.size()) throw Missing(code, index);
      T old = ParseEntry(list[index]);
      // Overrides a creation time sent by the caller. When the old entry has none, the caller's
      // value stays.
      if (old.has_created_at()) *record.mutable_created_at() = old.created_at();
      Now(record.mutable_updated_at());
      // The kept secret has to be in place before Seal, so that the digest belongs to it.
      // Fingerprints and tags pass an empty secret and keep the empty one they were created with.
      if (secret.empty()) secret = list[index].secret;
      Seal(record, secret);
      list[index] = {record.SerializeAsString(), std::move(secret)};
    });
    return record;
  }

  void DeleteAll(const std::string& code) {
    // Clears without parsing, so an entry that cannot be read can be removed this way too.
    store_.EditCredentials(RequireCode(code), kind_, false, [](std::vector<Entry>& list) { list.clear(); });
  }

  void Delete(const std::string& code, uint32_t index) {
    store_.EditCredentials(RequireCode(code), kind_, false, [&](std::vector<Entry>& list) {
      if (index >= list.size()) throw Missing(code, index);
      // Later entries move down by one: after deleting 1 of 0, 1 and 2, the former 2 is answered
      // as 1. A caller that deletes several by position should start with the highest.
      list.erase(list.begin() + index);
    });
  }

  // Deletes every entry for which pick holds; NOT_FOUND when there is none.
  template <class P>
  void DeleteWhere(const std::string& code, P pick, const std::string& what) {
    store_.EditCredentials(RequireCode(code), kind_, false, [&](std::vector<Entry>& list) {
      // remove_if moves the entries to keep to the front in their order. When nothing was picked,
      // its result is the end of the list, and the throw below leaves the list as it was.
      auto end = std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return pick(ParseEntry(e)); });
      if (end == list.end()) throw Failure(Code::kNotFound, "identification " + code + " has no " + what);
      list.erase(end, list.end());
    });
  }

 private:
  // A password answers the digest of its stored form, whatever the caller sent in its place.
  static void Seal(T& record, const std::string& secret) {
    // Decided at compile time, because the other record types have no digest to set and would not
    // compile with this call.
    if constexpr (std::is_same_v<T, rmodel::Password>) record.set_digest(StoredDigest(secret));
  }
  static T ParseEntry(const Entry& e) {
    T m;
    // A record that does not parse fails the call as INTERNAL, as the cause lies in the stored
    // data and not in the request.
    if (!m.ParseFromString(e.record)) throw Failure(Code::kInternal, "stored " + m.GetTypeName() + " is damaged");
    return m;
  }
  Failure Missing(const std::string& code, uint32_t index) const {
    return Failure(Code::kNotFound, noun_ + " " + std::to_string(index) + " of identification " + code + " not found");
  }

  Store& store_;
  Kind kind_;
  std::string noun_;
};

std::string FingerName(int finger) {
  // An open protobuf enumeration can carry a number without a name; the number itself then goes
  // into the message.
  const auto* v = rmodel::Finger_descriptor()->FindValueByNumber(finger);
  return v != nullptr ? v->name() : std::to_string(finger);
}

// Passes requests on to the list by code and position. A fingerprint has no secret, so create and
// update hand over an empty one.
class FingerprintsService final : public api::Fingerprints::Service {
 public:
  explicit FingerprintsService(Store& s) : list_(s, Kind::kFingerprint, "fingerprint") {}

  Status GetFingerprints(ServerContext*, const api::GetFingerprintsRequest* q,
                         api::GetFingerprintsResponse* r) override {
    return Call("/Rurivuruz.api.Fingerprints/GetFingerprints", [&] {
      for (auto& f : list_.All(q->code())) *r->add_data() = std::move(f);
      r->set_total(r->data_size());
    });
  }
  Status GetFingerprint(ServerContext*, const api::GetFingerprintRequest* q, api::GetFingerprintResponse* r) override {
    return Call("/Rurivuruz.api.Fingerprints/GetFingerprint",
                [&] { *r->mutable_data() = list_.One(q->code(), q->index()); });
  }
  Status CreateFingerprint(ServerContext*, const api::CreateFingerprintRequest* q,
                           api::CreateFingerprintResponse* r) override {
    return Call("/Rurivuruz.api.Fingerprints/CreateFingerprint", [&] {
      Check(q->has_fingerprint(), q->fingerprint());
      *r->mutable_data() = list_.Create(q->code(), q->fingerprint(), "");
    });
  }
  Status UpdateFingerprint(ServerContext*, const api::UpdateFingerprintRequest* q,
                           api::UpdateFingerprintResponse* r) override {
    return Call("/Rurivuruz.api.Fingerprints/UpdateFingerprint", [&] {
      // An update replaces the whole record, so it needs the same fields as a create; fields left
      // out are not taken from the old entry.
      Check(q->has_fingerprint(), q->fingerprint());
      *r->mutable_data() = list_.Update(q->code(), q->index(), q->fingerprint(), "");
    });
  }
  Status DeleteFingerprints(ServerContext*, const api::DeleteFingerprintsRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Fingerprints/DeleteFingerprints", [&] { list_.DeleteAll(q->code()); });
  }
  Status DeleteFingerprint(ServerContext*, const api::DeleteFingerprintRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Fingerprints/DeleteFingerprint", [&] { list_.Delete(q->code(), q->index()); });
  }
  Status DeleteFingerprintFinger(ServerContext*, const api::DeleteFingerprintFingerRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Fingerprints/DeleteFingerprintFinger", [&] {
      // Removes several entries at once when the same finger was enrolled more than once, unlike
      // the delete by position.
      list_.DeleteWhere(
          q->code(), [&](const rmodel::Fingerprint& f) { return f.finger() == q->finger(); },
          "fingerprint of finger " + FingerName(q->finger()));
    });
  }

 private:
  static void Check(bool present, const rmodel::Fingerprint& f) {
    // Presence has to be asked for separately: reading an absent message gives its default
    // instance, and the error would then name a field of it, not the fingerprint itself.
    if (!present) Invalid("fingerprint is required");
    RequireListed(f, "fingerprint");
  }
  CredentialList<rmodel::Fingerprint> list_;
};

// The same course as for fingerprints, on the entries of kind tag: check the record, then let the
// list do the edit by position, with an empty secret.
class TagsService final : public api::Tags::Service {
 public:
  explicit TagsService(Store& s) : list_(s, Kind::kTag, "tag") {}

  Status GetTags(ServerContext*, const api::GetTagsRequest* q, api::GetTagsResponse* r) override {
    return Call("/Rurivuruz.api.Tags/GetTags", [&] {
      for (auto& t : list_.All(q->code())) *r->add_data() = std::move(t);
      r->set_total(r->data_size());
    });
  }
  Status GetTag(ServerContext*, const api::GetTagRequest* q, api::GetTagResponse* r) override {
    return Call("/Rurivuruz.api.Tags/GetTag", [&] { *r->mutable_data() = list_.One(q->code(), q->index()); });
  }
  Status CreateTag(ServerContext*, const api::CreateTagRequest* q, api::CreateTagResponse* r) override {
    return Call("/Rurivuruz.api.Tags/CreateTag", [&] {
      Check(q->has_tag(), q->tag());
      *r->mutable_data() = list_.Create(q->code(), q->tag(), "");
    });
  }
  Status UpdateTag(ServerContext*, const api::UpdateTagRequest* q, api::UpdateTagResponse* r) override {
    return Call("/Rurivuruz.api.Tags/UpdateTag", [&] {
      // Runs before the list is touched, so an incomplete tag is refused before it is known
      // whether the code or the position exists.
      Check(q->has_tag(), q->tag());
      *r->mutable_data() = list_.Update(q->code(), q->index(), q->tag(), "");
    });
  }
  Status DeleteTags(ServerContext*, const api::DeleteTagsRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Tags/DeleteTags", [&] { list_.DeleteAll(q->code()); });
  }
  Status DeleteTag(ServerContext*, const api::DeleteTagRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Tags/DeleteTag", [&] { list_.Delete(q->code(), q->index()); });
  }

 private:
  static void Check(bool present, const rmodel::Tag& t) {
    if (!present) Invalid("tag is required");
    RequireListed(t, "tag");
  }
  CredentialList<rmodel::Tag> list_;
};

// Differs from the other two list services in that the record is split first: the text becomes a
// hash, kept beside the record, and the record goes on without it.
class PasswordsService final : public api::Passwords::Service {
 public:
  explicit PasswordsService(Store& s) : list_(s, Kind::kPassword, "password") {}

  Status GetPasswords(ServerContext*, const api::GetPasswordsRequest* q, api::GetPasswordsResponse* r) override {
    return Call("/Rurivuruz.api.Passwords/GetPasswords", [&] {
      for (auto& p : list_.All(q->code())) *r->add_data() = std::move(p);
      r->set_total(r->data_size());
    });
  }
  Status GetPassword(ServerContext*, const api::GetPasswordRequest* q, api::GetPasswordResponse* r) override {
    return Call("/Rurivuruz.api.Passwords/GetPassword", [&] { *r->mutable_data() = list_.One(q->code(), q->index()); });
  }
  Status CreatePassword(ServerContext*, const api::CreatePasswordRequest* q, api::CreatePasswordResponse* r) override {
    return Call("/Rurivuruz.api.Passwords/CreatePassword", [&] {
      // The hash is made here, before the list edit begins, so its cost is not spent inside the
      // store's edit.
      auto [record, secret] = Split(q->has_password(), q->password());
      *r->mutable_data() = list_.Create(q->code(), std::move(record), std::move(secret));
    });
  }
  Status UpdatePassword(ServerContext*, const api::UpdatePasswordRequest* q, api::UpdatePasswordResponse* r) override {
    return Call("/Rurivuruz.api.Passwords/UpdatePassword", [&] {
      // When a request without a text passes the check, Split gives an empty secret, and Update
      // then keeps the stored hash.
      auto [record, secret] = Split(q->has_password(), q->password());
      *r->mutable_data() = list_.Update(q->code(), q->index(), std::move(record), std::move(secret));
    });
  }
  Status DeletePasswords(ServerContext*, const api::DeletePasswordsRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Passwords/DeletePasswords", [&] { list_.DeleteAll(q->code()); });
  }
  Status DeletePassword(ServerContext*, const api::DeletePasswordRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Passwords/DeletePassword", [&] { list_.Delete(q->code(), q->index()); });
  }

 private:
  // The record as kept and answered (no text) and the hash of the text.
  static std::pair<rmodel::Password, std::string> Split(bool present, rmodel::Password p) {
    if (!present) Invalid("password is required");
    RequireListed(p, "password");
    // Works on a copy of the request's record, so clearing the text afterwards does not change the
    // request. The hash must be taken first.
    std::string secret = HashPassword(p.password());
    p.clear_password();
    return {std::move(p), std::move(secret)};
  }
  CredentialList<rmodel::Password> list_;
};

// ---- credential checks ----

// The templates one fingerprint holds: SUPREMA keeps two of 384 bytes back to back.
std::vector<std::string> Templates(const rmodel::Fingerprint& f) {
  const std::string& t = f.template_();
  // 768 is twice 384, so such a field is cut into its two halves. With another size or algorithm
  // the field counts as one template.
  if (f.algorithm() == rmodel::SUPREMA && t.size() == 768) return {t.substr(0, 384), t.substr(384)};
  return {t};
}

// The stored form a refusal without a password of its own spends its hash on; made once. Its
// answer is never used.
const std::string& DecoyHash() {
  // A local static is initialised once even when several calls arrive together. It carries the
  // work factor in force at the first use, so checking against it costs what a new hash cost then.
  static const std::string decoy = HashPassword("no password of anyone");
  return decoy;
}

class CredentialsService final : public api::Credentials::Service {
 public:
  explicit CredentialsService(Store& s) : store_(s) {}

  Status ImageQuality(ServerContext*, const api::ImageQualityRequest*, api::ImageQualityResponse*) override {
    // Answers UNIMPLEMENTED without looking at the request, as do the two other calls that would
    // need image processing.
    return Call("/Rurivuruz.api.Credentials/ImageQuality", [] { NoMatcher("an NFIQ quality score"); });
  }

  // The simulator's matcher knows a finger again by an identical template: templates are
  // opaque to it, and a terminal capture hands back what was enrolled.
  Status Identify(ServerContext*, const api::IdentifyRequest* q, api::IdentifyResponse* r) override {
    return Call("/Rurivuruz.api.Credentials/Identify", [&] {
      RequireListed(q->fingerprint(), "fingerprint");
      const auto wanted = Templates(q->fingerprint());
      auto all = store_.Identifications();
      // Sorted so that candidates come in code order, whatever order the store gives.
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return CodeLess(a.code(), b.code()); });
      for (const auto& id : all) {
        bool hit = false;
        for (const auto& f : id.credentials().fingerprints()) {
          // A request with the unknown algorithm is compared with fingerprints of every algorithm;
          // otherwise the two must be the same.
          if (q->fingerprint().algorithm() != rmodel::UNKNOWN_Algorithm &&
              f.algorithm() != q->fingerprint().algorithm())
            continue;
          // One equal pair is enough: of a fingerprint with two templates, either half may match
          // either half of the one asked for.
          for (const auto& t : Templates(f)) hit = hit || std::find(wanted.begin(), wanted.end(), t) != wanted.end();
        }
        if (hit) {
          auto* c = r->add_candidates();
          c->set_code(id.code());
          // A fixed score, since templates either are identical or do not match. An identification
          // appears once however many of its fingerprints match, and without a match the call
          // succeeds with an empty list.
          c->set_score(100);
        }
      }
    });
  }

  Status IdentifyImage(ServerContext*, const api::IdentifyImageRequest*, api::IdentifyImageResponse*) override {
    return Call("/Rurivuruz.api.Credentials/IdentifyImage", [] { NoMatcher("identification from an image"); });
  }

  Status ExtractImage(ServerContext*, const api::ExtractImageRequest*, api::ExtractImageResponse*) override {
    return Call("/Rurivuruz.api.Credentials/ExtractImage", [] { NoMatcher("template extraction"); });
  }

  Status PasswordCheckCode(ServerContext*, const api::PasswordCheckCodeRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Credentials/PasswordCheckCode", [&] {
      // One answer for every refusal, so a caller learns nothing about which part was wrong.
      const Failure refused(Code::kNotFound, "password does not match");
      // Every refusal costs one hash at least, so that its time does not tell an unknown code
      // or user name from a wrong password.
      bool hashed = false;
      // With one of the three missing no entry is looked at, and the call goes straight to the
      // decoy hash and the common refusal.
      if (!q->code().empty() && !q->username().empty() && !q->password().empty()) {
        const auto entries = store_.Credentials(q->code(), Kind::kPassword);
        const int64_t now = NowSeconds();
        for (const Entry& e : entries.value_or(std::vector<Entry>{})) {
          rmodel::Password p;
          // A damaged entry is skipped like one of another user; failing here would give an answer
          // that differs from the common refusal.
          if (!p.ParseFromString(e.record)) continue;
          if (p.username() != q->username()) continue;
          // The password ends with the second it names: an expiration equal to now is already
          // over. One without an expiration stays valid.
          if (p.has_expiration() && p.expiration().seconds() <= now) continue;
          // Notes that an entry with a stored form is about to be checked. An entry with an empty
          // one returns at once from CheckPassword and so does not count as a hash spent.
          hashed = hashed || !e.secret.empty();
          // Several entries can have the user name; the first that matches ends the body, and Call
          // answers OK.
          if (CheckPassword(q->password(), e.secret)) return;
        }
      }
      // An empty password is replaced by "-" because CheckPassword returns at once for an empty
      // text, without deriving a hash.
      if (!hashed) (void)CheckPassword(q->password().empty() ? "-" : q->password(), DecoyHash());
      throw refused;
    });
  }

 private:
  [[noreturn]] static void NoMatcher(const std::string& what) {
    throw Failure(Code::kUnimplemented, what + " needs a fingerprint algorithm, which the simulator does not have");
  }
  Store& store_;
};

// ---- images ----

class ImagesService final : public api::Images::Service {
 public:
  explicit ImagesService(Store& s) : store_(s) {}

  Status ConvertImage2RAW(ServerContext*, const api::ConvertImage2RAWRequest* q,
                          api::ConvertImage2RAWResponse* r) override {
    return Call("/Rurivuruz.api.Images/ConvertImage2RAW", [&] {
      if (!q->has_image()) Invalid("image is required");
      *r->mutable_data() = Convert(q->image(), rmodel::FINGER_RAW);
    });
  }
  Status ConvertImage2Image(ServerContext*, const api::ConvertImage2ImageRequest* q,
                            api::ConvertImage2ImageResponse* r) override {
    return Call("/Rurivuruz.api.Images/ConvertImage2Image", [&] {
      if (!q->has_image()) Invalid("image is required");
      // Checks the fields of the request itself, so nothing is put before the field name in the
      // message.
      RequireListed(*q, "");
      *r->mutable_data() = Convert(q->image(), q->format());
    });
  }
  // The file gets the image's data as it is, in the image's own format.
  Status SaveImage2File(ServerContext*, const api::SaveImage2FileRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Images/SaveImage2File", [&] {
      RequireListed(q->image(), "image");
      // The path goes along with the files folder and is not joined here, so where the file may
      // land is decided in WriteFileInside.
      WriteFileInside(store_.FilesFolder(), q->path(), q->image().data());
    });
  }

 private:
  Store& store_;
};

// ---- terminals ----

TerminalKey KeyOf(bool present, const rmodel::Terminal& t) {
  if (!present) Invalid("terminal is required");
  // The driver is checked before ip and port, so a terminal of another make is refused for that
  // reason first. The name is looked up for the message, with the bare number for a value without
  // one.
  if (t.driver() != rmodel::BIOSTAR) {
    const auto* v = rmodel::Driver_descriptor()->FindValueByNumber(t.driver());
    Invalid("driver " + (v != nullptr ? v->name() : std::to_string(t.driver())) + " is not supported: only BIOSTAR");
  }
  if (t.ip().empty()) Invalid("terminal ip is required");
  // The port field is wider than a port, so the upper bound has to be checked as well. 0 is also
  // what an unset field reads as.
  if (t.port() == 0 || t.port() > 65535) Invalid("terminal port " + std::to_string(t.port()) + " is not valid");
  return {t.driver(), t.ip(), t.port()};
}

// Works for the requests with a terminal field, so the RPC bodies need not ask for its presence
// themselves.
template <class R>
TerminalKey KeyOf(const R& r) {
  return KeyOf(r.has_terminal(), r.terminal());
}

void CheckUsers(const google::protobuf::RepeatedPtrField<rmodel::User>& users) {
  for (const auto& u : users) {
    // 0 is what an unset id reads as. The message names the user by code where there is one, as
    // the id says nothing here.
    if (u.id() == 0)
      Invalid("terminal user " + (u.code().empty() ? std::string("without code") : u.code()) + " has no number (id 0)");
  }
}

// A driver error as the caller's status: a terminal that cannot be reached is UNAVAILABLE, a
// user or work code the device refuses is INVALID_ARGUMENT, any other SDK failure INTERNAL.
[[noreturn]] void FailWith(const TerminalKey& key, const rurivuruz::plugins::Error& error) {
  using rurivuruz::terminals::suprema::bs2::ResultCode;
  // Null when the error carries no SDK result code; that alone marks a user or work code that was
  // refused, so the pointer has to be tested before it is read.
  const ResultCode* code = error.As<ResultCode>();
  if (code != nullptr && (code->code() == -102 || code->code() == -107)) {
    throw Failure(Code::kUnavailable, "terminal " + key.Text() + " does not answer: " + error.text());
  }
  throw Failure(code == nullptr ? Code::kInvalidArgument : Code::kInternal, error.text());
}

template <class T>
T Must(const TerminalKey& key, rurivuruz::plugins::Result<T> result) {
  // FailWith throws, so the value below is there whenever it is reached.
  if (!result) FailWith(key, result.error());
  return std::move(*result);
}

// For driver calls that give success or an error but no value.
void Must(const TerminalKey& key, const rurivuruz::plugins::Status& status) {
  if (!status) FailWith(key, status.error());
}

class TerminalsService final : public api::Terminals::Service {
 public:
  // The terminals' devices live in the data file; the driver reaches them through the simulated
  // SDK, as it would reach real ones.
  explicit TerminalsService(Store& s)
      : store_(s),
        sdk_(std::make_shared<bs2sim::SimulatedSdk>(std::make_shared<DeviceStorage>(s))),
        plugin_(sdk_, managers_) {
    // A failure here leaves the constructor, and thereby Serve, before the server has been
    // started.
    auto started = plugin_.Init();
    if (!started) throw Failure(Code::kInternal, "cannot start the BioStar 2 driver: " + started.error().text());
    manager_ = std::any_cast<std::shared_ptr<rurivuruz::terminals::Manager>>(started->manager);
  }

  Status IsAlive(ServerContext*, const api::IsAliveRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Terminals/IsAlive", [&] {
      const TerminalKey key = KeyOf(*q);
      auto terminal = TerminalOf(*q);
      // The connection comes first. A driver error in either step goes through FailWith, while a
      // plain "not alive" is turned into UNAVAILABLE here.
      Must(key, terminal->Connect());
      if (!Must(key, terminal->IsAlive()))
        throw Failure(Code::kUnavailable, "terminal " + key.Text() + " does not answer");
    });
  }
  Status Capture(ServerContext*, const api::CaptureRequest* q, api::CaptureResponse* r) override {
    return Call("/Rurivuruz.api.Terminals/Capture", [&] {
      // With no fingerprint to take, the call still succeeds and the field stays unset, which is
      // how a caller recognises it.
      if (auto f = store_.TakeFingerprint(KeyOf(*q))) *r->mutable_fingerprint() = std::move(*f);
    });
  }
  Status CaptureCard(ServerContext*, const api::CaptureCardRequest* q, api::CaptureCardResponse* r) override {
    return Call("/Rurivuruz.api.Terminals/CaptureCard", [&] {
      if (auto t = store_.TakeCard(KeyOf(*q))) *r->mutable_tag() = std::move(*t);
    });
  }
  Status SetUser(ServerContext*, const api::SetUserRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Terminals/SetUser", [&] {
      const TerminalKey key = KeyOf(*q);
      if (!q->has_user()) Invalid("user is required");
      // Wrapped in a list of one, so the user passes the same check as those of SetUsers before
      // the driver sees it.
      google::protobuf::RepeatedPtrField<rmodel::User> one;
      *one.Add() = q->user();
      CheckUsers(one);
      Enrol(*q, {q->user()});
    });
  }
  Status SetUsers(ServerContext*, const api::SetUsersRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Terminals/SetUsers", [&] {
      // The key is not needed here, but a bad terminal is thereby reported before a bad user.
      // Enrol makes the key again for itself.
      KeyOf(*q);
      CheckUsers(q->users());
      Enrol(*q, {q->users().begin(), q->users().end()});
    });
  }
  Status GetLogs(ServerContext*, const api::GetLogsRequest* q, api::GetLogsResponse* r) override {
    return Call("/Rurivuruz.api.Terminals/GetLogs", [&] {
      std::optional<rurivuruz::terminals::Time> since;
      // Whole seconds are taken over and the nanos of the request are dropped. Without since, the
      // driver gets no lower bound.
      if (q->has_since()) since = rurivuruz::terminals::Time(std::chrono::seconds(q->since().seconds()));
      for (auto& log : Must(KeyOf(*q), TerminalOf(*q)->GetLogs(since))) *r->add_data() = std::move(log);
      r->set_total(r->data_size());
    });
  }
  Status ClearLogs(ServerContext*, const api::ClearLogsRequest* q, api::ClearLogsResponse* r) override {
    // Goes to the store directly and not through the driver, so no connection is made; the total
    // is the count the store returns.
    return Call("/Rurivuruz.api.Terminals/ClearLogs", [&] { r->set_total(store_.ClearLogs(KeyOf(*q))); });
  }
  Status SetWorkcodes(ServerContext*, const api::SetWorkcodesRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Terminals/SetWorkcodes", [&] {
      const TerminalKey key = KeyOf(*q);
      const std::vector<rmodel::Workcode> workcodes(q->workcodes().begin(), q->workcodes().end());
      std::set<uint32_t> seen;
      for (const rmodel::Workcode& w : workcodes) {
        // insert reports false for an id it already has. The whole list is checked first, so a
        // duplicate is refused before the device gets anything.
        if (!seen.insert(w.id()).second) Invalid("work code " + std::to_string(w.id()) + " is given twice");
      }
      // The device comes first: when it refuses, Must throws and the store keeps the old work
      // codes, so the two do not drift apart.
      Must(key, TerminalOf(*q)->SetWorkcodes(workcodes));
      store_.PutWorkcodes(key, workcodes);
    });
  }
  Status GetWorkcodes(ServerContext*, const api::GetWorkcodesRequest* q, api::GetWorkcodesResponse* r) override {
    return Call("/Rurivuruz.api.Terminals/GetWorkcodes", [&] {
      // Answered from what SetWorkcodes put into the store, without asking the device.
      for (auto& w : store_.Workcodes(KeyOf(*q))) *r->add_workcodes() = std::move(w);
      r->set_total(r->workcodes_size());
    });
  }
  Status SetTime(ServerContext*, const api::SetTimeRequest* q, Empty*) override {
    return Call("/Rurivuruz.api.Terminals/SetTime",
                [&] { Must(KeyOf(*q), TerminalOf(*q)->SetTime(std::nullopt, "")); });
  }

 private:
  template <class R>
  std::shared_ptr<rurivuruz::terminals::Terminal> TerminalOf(const R& r) {
    // Runs for each call that goes through the driver, so the manager is handed the same terminal
    // again and again. The key is evaluated from the same request, so an invalid terminal is
    // refused here too.
    return Must(KeyOf(r), manager_->Add(r.terminal()));
  }

  // The device decodes and keeps the users; the simulator keeps them as they were sent too.
  template <class R>
  void Enrol(const R& r, const std::vector<rmodel::User>& users) {
    const TerminalKey key = KeyOf(r);
    // As with work codes, the store is written after the device has accepted the users.
    Must(key, TerminalOf(r)->SetUsers(users));
    store_.PutTerminalUsers(key, users);
  }

  Store& store_;
  // Members are initialised in the order of declaration, and plugin_ is built from sdk_ and
  // managers_, so it has to stay below both.
  std::shared_ptr<bs2sim::SimulatedSdk> sdk_;
  rurivuruz::terminals::suprema::bs2::ManagerRegistry managers_;
  rurivuruz::terminals::suprema::bs2::Plugin plugin_;
  std::shared_ptr<rurivuruz::terminals::Manager> manager_;
};

// ---- status ----

class StatusService final : public api::Status::Service {
 public:
  StatusService(std::string host, int port) : host_(std::move(host)), port_(port) {}
  void SetPort(int port) { port_ = port; }

  Status GetEndpoints(ServerContext*, const Empty*, api::GetEndpointsResponse* r) override {
    return Call("/Rurivuruz.api.Status/GetEndpoints", [&] {
      rmodel::Endpoint e;
      e.set_enable(true);
      e.set_application_protocol(rmodel::GRPC);
      e.set_transport_protocol(rmodel::TCP);
      // CheckListenAddress has taken the brackets off the host, so a colon in it means an IPv6
      // address.
      const bool v6 = host_.find(':') != std::string::npos;
      e.set_internet_protocol(v6 ? rmodel::IPv6 : rmodel::IPv4);
      e.set_host(host_);
      // Read once, so that the port and the authority of one answer agree even if SetPort comes in
      // between.
      const int port = port_;
      e.set_port(std::to_string(port));
      // An IPv6 host gets its brackets back, as in [::1]:8443, because its own colons could not be
      // told from the one before the port.
      e.set_authority((v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port));
      e.set_url("https://" + e.authority());
      (*r->mutable_data())["grpc"] = e;
      r->set_total(1);
    });
  }
  Status Ping(ServerContext*, const Empty*, Empty*) override {
    return Call("/Rurivuruz.api.Status/Ping", [] {});
  }
  Status GetVersion(ServerContext*, const Empty*, api::GetVersionResponse* r) override {
    return Call("/Rurivuruz.api.Status/GetVersion", [&] {
      auto* v = r->mutable_data();
      v->set_version(RURIVURUZ_SIM_VERSION);
      unsigned major = 0, minor = 0, patch = 0;
      // Numbers that cannot be read keep their 0.
      std::sscanf(RURIVURUZ_SIM_VERSION, "%u.%u.%u", &major, &minor, &patch);
      // Version 1.2.3 becomes 10203. Two digits are set aside for minor and for patch, so both
      // have to stay below 100 for the numbers to keep the order of the versions.
      v->set_version_number(major * 10000 + minor * 100 + patch);
      v->set_gitversion(std::string("rurivuruz-sim ") + RURIVURUZ_SIM_VERSION);
    });
  }

 private:
  std::string host_;
  // Atomic because Serve sets the port after the server has started, when GetEndpoints can already
  // be running on another thread.
  std::atomic<int> port_;
};

// what names the file in the message. An empty path gets a message of its own, as it means that
// the option was not given.
std::string ReadFile(const std::string& path, const char* what) {
  if (path.empty())
    throw Failure(Code::kInvalidArgument, std::string("TLS needs a ") + what + ": give --cert and --key");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(Code::kInvalidArgument, std::string("cannot read the ") + what + " " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void CheckListenAddress(const std::string& listen, std::string* host, int* port) {
  // Takes the last colon, since an IPv6 address has colons of its own: "[::1]:50051" splits into
  // "[::1]" and "50051".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size())
    Invalid("listen address " + listen + " needs host:port");
  std::string h = listen.substr(0, colon);
  const std::string p = listen.substr(colon + 1);
  // inet_pton does not accept the brackets, and Serve adds them again where it prints the address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int n = -1;
  // The order matters: after the digit and length checks stoi sees at most five digits and cannot
  // throw. "70000" passes those two and is refused by the last comparison. 0 is allowed and lets
  // the system pick a port.
  if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) || p.size() > 5 ||
      (n = std::stoi(p)) > 65535) {
    Invalid("listen address " + listen + " has no valid port");
  }
  // localhost is the one name accepted. Other names are not resolved, so they fail both inet_pton
  // calls and are refused.
  bool loopback = h == "localhost";
  in_addr a4;
  in6_addr a6;
  // The address is in network byte order; after ntohl its top byte is the first number, so all of
  // 127.x.x.x is loopback, not just 127.0.0.1.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) loopback = (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) loopback = IN6_IS_ADDR_LOOPBACK(&a6);
  if (!loopback) {
    Invalid("listen address " + listen + " is not a loopback address; the simulator serves this machine only");
  }
  *host = h;
  *port = n;
}

int Serve(Store& store, const ServerOptions& options) {
  std::string host;
  int wanted_port = 0;
  // Comes first, so a refused address ends the start before key files are read or signals are
  // blocked.
  CheckListenAddress(options.listen, &host, &wanted_port);
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back(
      {ReadFile(options.key_file, "private key"), ReadFile(options.cert_file, "certificate")});

  // The signals are taken by sigwait below, in this thread; every thread gRPC starts inherits
  // the mask, so none of them dies of a SIGTERM.
  sigset_t stop;
  // sigwait needs its signals blocked; otherwise their default action would end the process
  // without a shutdown. This has to come before the services and the server, as threads started
  // earlier would not have the mask.
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int port = 0;
  grpc::ServerBuilder builder;
  // No port sharing: a second simulator on a taken address must fail, not serve beside the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC writes the bound port through the pointer when the server starts, so port holds nothing
  // useful until BuildAndStart has returned.
  builder.AddListeningPort(options.listen, grpc::SslServerCredentials(ssl), &port);
  StatusService status(host, wanted_port);
  // The services stand before the server on the stack and so are destroyed after it. The builder
  // keeps only pointers to them, so they must live as long as the server does.
  IdentificationsService identifications(store);
  FingerprintsService fingerprints(store);
  TagsService tags(store);
  PasswordsService passwords(store);
  CredentialsService credentials(store);
  ImagesService images(store);
  TerminalsService terminals(store);
  builder.RegisterService(&status);
  builder.RegisterService(&credentials);
  builder.RegisterService(&identifications);
  builder.RegisterService(&fingerprints);
  builder.RegisterService(&tags);
  builder.RegisterService(&passwords);
  builder.RegisterService(&images);
  builder.RegisterService(&terminals);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A failed bind can show as a port left at 0, so both are checked.
  if (server == nullptr || port == 0) {
    throw Failure(Code::kUnavailable,
                  "cannot listen on " + options.listen + " (address in use, or a bad certificate or key)");
  }
  // A port of 0 was picked only now.
  status.SetPort(port);
  // std::endl flushes, so a program that started the simulator with port 0 can read the picked
  // port from this line at once, even through a pipe.
  std::cout << "rurivuruz-sim listening on " << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":"
            << port << std::endl;

  int sig = 0;
  // Blocks this thread until one of the two signals is pending; the calls run on gRPC's own
  // threads meanwhile.
  sigwait(&stop, &sig);
  std::cerr << "rurivuruz-sim: stopping on signal " << sig << std::endl;
  // Takes no new calls and gives running ones five seconds, after which they are cancelled. Wait
  // returns once they are finished, so no call still uses a service when the services are
  // destroyed.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();
  return 0;
}

}  // namespace sim
