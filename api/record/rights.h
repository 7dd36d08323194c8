// What a record kind's row declares about its callers' rights: the key of the permission map its
// methods need, how far a caller's groups narrow what it reaches, and the request fields that
// name the person a read, write or create reaches and the device a write is for. A record
// service's five methods (and its extra method) are registered with the rules these give
// (AppendRules), under the names the frame gives them (names.h):
//
//   list and get READ, create CREATE, update UPDATE, delete DELETE, all under `key`.
//
// The rows are the only declaration: nothing else lists a record method's rule.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/server/authz.h"

namespace api::record {

// Whose records a caller reaches, beside the bits of its key.
enum class Scoping : std::uint8_t {
  None,       // every record, the bits alone decide (catalogues, settings)
  Person,     // the records of the people within the caller's user groups
  Device,     // the devices within the device groups paired with the caller's user groups
  UserGroup,  // the user groups themselves, which decide every caller's scope
};

struct Rights {
  std::string_view key = {};  // API key of the permission map, "devices"
  Scoping scoping = Scoping::None;
  // The request field that names the person a call reaches, as server::AuthzRule::person: that
  // of the read, update and delete ("id", the route's), and that of the create
  // (`created_person`, for a record keyed by its person's id); empty: none named. The row's hooks
  // judge the person (server::Judged::ByHooks); the named stage holds the person for a write.
  std::string_view person = {};
  std::string_view created_person = {};
  // The request field (a path, as server::AuthzRule::device) that names the device a create or
  // update writes the record for, by its id or its code; empty: none. The named stage judges it
  // before anything else, as a terminal command's. Within the request's record (past its first
  // dot) it names the device a stored record is on, which the frame judges alike on the record's
  // update and removal: a record moved or removed reaches the device it was on too.
  std::string_view written_device = {};
  // The list's UNAUTHENTICATED text for a caller that no longer exists; empty: the chain's own.
  std::string_view list_unknown_caller = {};
};

// A registered row as the authorisation table sees it.
struct Declared {
  std::string_view service = {};  // "Rurove.api.workcodes.Workcodes"
  Rights rights = {};
  std::string_view extra_method = {};  // "SynchronizeSync", or empty
  std::uint32_t extra_bit = 0;         // the bit it needs (Extra::bit)
  // The row narrows its list to the caller's groups (Hooks::scope): its scoping is a person's or
  // a device's, and the other way round.
  bool scoped = false;
};

// Appends the rules of the row's methods to `rules`, their full names kept in `names` (a deque,
// so that a name does not move when another is added). Throws std::logic_error for a row
// without key, an extra method without its bit, or a scoping its list does not bear out.
void AppendRules(const Declared& row, std::deque<std::string>& names, std::vector<server::AuthzRule>& rules);

}  // namespace api::record
