/*
 * Builds the workcode Family once, on first use, from the message's descriptor, then sets its four
 * search columns and its rule for updates.
 */
#include "datastore/workcode.h"

namespace datastore {
namespace {

constexpr std::string_view kSearch[] = {"code", "number", "name", "description"};

Family make_family() {
  Family f = TableFamily({Rurove::model::Workcode::descriptor(), "workcode", "workcode", "workcodes"});
  f.search = kSearch;
  f.update_sets_message_id = false;
  return f;
}

}  // namespace

const Family& WorkcodeFamily() {
  static const Family f = make_family();
  return f;
}

}  // namespace datastore
