#include "datastore/workcode.h"

#include <utility>

namespace datastore {
namespace {

using Rurove::model::Workcode;

constexpr std::string_view kColumns[] = {"id",    "code", "number",    "name",       "color",
                                         "event", "type", "in_device", "open_relay", "description"};
// What a write sets: every column but the id.
constexpr std::string_view kWritten[] = {"code", "number",    "name",       "color",      "event",
                                         "type", "in_device", "open_relay", "description"};
constexpr std::string_view kSearch[] = {"code", "number", "name", "description"};
const KnownNames::Table kTables[] = {{"workcode", "", kColumns}};

Family make_family() {
  Family f;
  f.fields = kColumns;
  f.from = "FROM workcode";
  f.search = kSearch;
  f.known = KnownNames(kTables, kColumns);
  f.get_sql = SelectWhere(kColumns, "FROM workcode", "", "id = ?");
  f.insert_sql = InsertNamed("workcode", kWritten);
  f.update_sql = UpdateNamed("workcode", kWritten);
  f.delete_sql = "DELETE FROM workcode where id = ?";
  f.scan.nullable = {"color", "description"};
  f.update_sets_message_id = false;
  f.texts = FamilyTexts::For("workcode", "workcodes");
  return f;
}

}  // namespace

const Family& WorkcodeFamily() {
  static const Family f = make_family();
  return f;
}

}  // namespace datastore
