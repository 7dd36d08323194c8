/*
 * Describes the `entity` table as a family built on the generic table family, with its own search
 * fields and a hook at binding, and works out the next entity number from the highest one stored.
 */
#include "datastore/entity.h"

#include <limits>
#include <utility>

namespace datastore {
namespace {

using Rurove::model::Entity;

constexpr std::string_view kSearch[] = {"code", "number", "date_start", "date_end"};

// The removal mark is not the writer's to set.
Status clear_deleted_at(const google::protobuf::Message&, Params& params) {
  params.set("deleted_at", Null{});
  return {};
}

Family make_family() {
  Family f = TableFamily({Entity::descriptor(), "entity", "entity", "entities"});
  f.search = kSearch;
  f.update_sets_message_id = false;
  f.texts.created_id = "cannot get created entity ID";
  f.bind = clear_deleted_at;
  return f;
}

}  // namespace

const Family& EntityFamily() {
  // Built on the first call and kept until the process ends, so callers may hold the reference;
  // the language makes concurrent first calls wait for one build.
  static const Family f = make_family();
  return f;
}

Result<std::uint32_t> GetEntityNextNumber(Executor& db) {
  constexpr std::string_view kContext = "next number error";
  auto row = db.QueryRow("SELECT coalesce(MAX(number), 0) AS max FROM entity");
  if (!row) return WrapError(row, kContext);
  auto max = row->required<std::int64_t>("max");
  if (!max) return WrapError(max, kContext);
  // Numbers are unsigned 32-bit; past the last one there is no next.
  if (*max < 0 || *max >= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return fail(
        Error{ErrorKind::Argument, "the highest number " + std::to_string(*max) + " leaves no next number"}.Wrap(
            kContext));
  // The sum is made in 64 bits: 4294967294 gives 4294967295, the last number handed out.
  return static_cast<std::uint32_t>(*max + 1);
}

}  // namespace datastore
