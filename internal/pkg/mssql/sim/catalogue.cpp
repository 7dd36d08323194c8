/*
 * Answers SQL text from a table of registered handlers. Run normalises the text, then tries an
 * exact statement, the procedure call form and the patterns, in that order, and falls back to
 * error 208. One mutex is held while a handler or procedure works, so handlers sharing the SQLite
 * connection do not overlap, and a handler must not call Run on the same catalogue. The Add
 * functions take no lock, so registration has to be finished before requests run.
 */
#include "internal/pkg/mssql/sim/catalogue.h"

#include <cctype>

#include "internal/pkg/text/text.h"

namespace mssql::sim {
namespace {

constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase;

// The procedure form the client sends: a variable for the output, the call with every argument
// named, and the variable read back.
const std::regex kCallForm(
    R"(^SET NOCOUNT ON; DECLARE @(\w+) BIGINT = 0; EXEC (\w+\.\w+) ((?:@\w+ = @P\d+, )*)@\1 = @\1 OUTPUT; SELECT @\1;$)",
    kIcase);
// Each match takes in the trailing ", ", which every input argument has because the output
// argument follows it. "@Id = @P1, @Day = @P2, " gives the pairs Id, @P1 and Day, @P2.
const std::regex kCallArgument(R"(@(\w+) = (@P\d+), )", kIcase);

// The object a statement names, for error 208.
std::string ObjectName(const std::string& sql) {
  static const std::regex object(R"(\b(?:FROM|INTO|UPDATE|JOIN|EXEC|EXECUTE)\s+([\w.\[\]]+))", kIcase);
  std::smatch m;
  // The leftmost keyword wins: "DELETE FROM dbo.T WHERE x = 1" gives "dbo.T". Without a match the
  // whole statement stands in for the name.
  if (std::regex_search(sql, m, object)) return m[1].str();
  return sql;
}

// Decides by type alone, without looking at the value: a text passes for a date whatever it says,
// while a date for an int is refused.
bool Converts(SqlType from, SqlType to) {
  if (from == to) return true;
  auto numeric = [](SqlType t) {
    return t == SqlType::kInt || t == SqlType::kBigInt || t == SqlType::kBit || t == SqlType::kFloat;
  };
  auto temporal = [](SqlType t) { return t == SqlType::kDateTime2 || t == SqlType::kDate || t == SqlType::kDateTime; };
  switch (to) {
    case SqlType::kVarBinary: return numeric(from);  // text and date-times need CONVERT
    case SqlType::kNVarChar: return true;
    case SqlType::kInt:
    case SqlType::kBigInt:
    case SqlType::kBit:
    case SqlType::kFloat: return numeric(from) || from == SqlType::kNVarChar;
    case SqlType::kDateTime2:
    case SqlType::kDate:
    case SqlType::kDateTime: return temporal(from) || from == SqlType::kNVarChar;
  }
  return false;
}

std::string TargetName(SqlType t) {
  if (t == SqlType::kVarBinary) return "varbinary(max)";
  if (t == SqlType::kNVarChar) return "nvarchar(max)";
  return std::string(TypeName(t));
}

}  // namespace

// The number must not be 0, since callers take error == 0 as success. Severity keeps its default
// of 16.
Outcome Outcome::Error(std::int32_t number, std::string message, std::uint8_t state) {
  Outcome o;
  o.error = number;
  o.state = state;
  o.message = std::move(message);
  return o;
}

// The first match wins. The pointer leads into the request's parameter vector and is good only as
// long as that vector; params must be set.
const SqlValue* Request::Find(std::string_view name) const {
  for (const Param& p : *params) {
    if (text::EqualFold(p.name, name)) return &p.value;
  }
  return nullptr;
}

std::string Normalise(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // A blank is only noted here and written before the next visible character, so none remains
      // at either end: "  SELECT\n 1 " becomes "SELECT 1". Letter case is kept, so exact
      // statements match with regard to case.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void AddPing(Catalogue& c) {
  c.AddStatement("SELECT 1", [](const Request&) {
    Outcome o;
    o.sets.push_back({{{"", SqlType::kInt}}, {{SqlValue::Int(SqlType::kInt, 1)}}});
    return o;
  });
}

Outcome ImplicitConversion(SqlType from, std::string_view to) {
  return Outcome::Error(257,
                        "Implicit conversion from data type " + std::string(TypeName(from)) + " to " + std::string(to) +
                            " is not allowed. Use the CONVERT function to run this query.",
                        3);
}

std::optional<Outcome> Expect(const Arguments& args, std::string_view procedure, std::string_view name, SqlType want) {
  // Keys are stored in lower case by Call, so the name is folded the same way before the lookup.
  auto it = args.find(text::ToLower(name));
  if (it == args.end()) {
    return Outcome::Error(201,
                          "Procedure or function '" + std::string(procedure) + "' expects parameter '@" +
                              std::string(name) + "', which was not supplied.",
                          4);
  }
  if (!Converts(it->second.type, want)) return ImplicitConversion(it->second.type, TargetName(want));
  return std::nullopt;
}

void Catalogue::AddStatement(std::string_view text, Handler handler) {
  // emplace keeps the first handler when the same normalised text is added twice.
  statements_.emplace(Normalise(text), std::move(handler));
}

void Catalogue::AddPattern(std::string_view pattern, Handler handler) {
  // The pattern has to match the whole normalised statement, so it should expect single blanks. A
  // malformed one throws std::regex_error.
  patterns_.emplace_back(std::regex(std::string(pattern), kIcase), std::move(handler));
}

void Catalogue::AddProcedure(std::string_view name, Procedure procedure) {
  procedures_.emplace(text::ToLower(name), std::move(procedure));
}

Outcome Catalogue::Run(std::string_view sql, const std::vector<Param>& params) const {
  std::lock_guard lock(mu_);
  Request req;
  req.sql = Normalise(sql);
  req.params = &params;
  req.db = db_;
  if (auto it = statements_.find(req.sql); it != statements_.end()) return it->second(req);
  // The match refers into req.sql, which outlives the call.
  if (std::smatch m; std::regex_match(req.sql, m, kCallForm)) return Call(m, params);
  // Patterns are tried in the order they were added, so a narrow one must come before a broader
  // one.
  for (const auto& [re, handler] : patterns_) {
    if (std::regex_match(req.sql, req.match, re)) return handler(req);
  }
  return Outcome::Error(208, "Invalid object name '" + ObjectName(req.sql) + "'.");
}

Outcome Catalogue::Call(const std::smatch& m, const std::vector<Param>& params) const {
  const std::string name = m[2].str();
  auto proc = procedures_.find(text::ToLower(name));
  if (proc == procedures_.end()) {
    return Outcome::Error(2812, "Could not find stored procedure '" + name + "'.", 62);
  }
  Arguments args;
  // The regex iterator keeps iterators into this string, so it needs a named copy that lasts
  // through the loop.
  const std::string list = m[3].str();
  for (std::sregex_iterator it(list.begin(), list.end(), kCallArgument), end; it != end; ++it) {
    const SqlValue* value = nullptr;
    for (const Param& p : params) {
      // There is no break, so among parameters of equal name the last one counts, unlike in Find.
      if (text::EqualFold(p.name, (*it)[2].str())) value = &p.value;
    }
    if (value == nullptr) {
      return Outcome::Error(137, "Must declare the scalar variable \"" + (*it)[2].str() + "\".", 2);
    }
    args[text::ToLower((*it)[1].str())] = *value;
  }
  ProcedureResult r = proc->second(args, db_);
  if (r.error.error != 0) return r.error;
  Outcome o;
  o.nocount = true;
  // An unset output reads back as 0, the value the call form declares its variable with.
  o.sets.push_back({{{"", SqlType::kBigInt}}, {{SqlValue::Int(SqlType::kBigInt, r.output.value_or(0))}}});
  return o;
}

}  // namespace mssql::sim
