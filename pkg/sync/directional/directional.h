// The directional engine: copies records from a source store into a target store, matching
// the two sides by `code`.
//
//   syncer::directional::Directional engine(source, target);
//   if (auto s = engine.SyncUsers(); !s) ... s.error().text() holds one line per failed write
//
// A source record whose code the target lacks is created there; a target record with the
// same code is updated when a compared field differs and left alone otherwise; a target
// record whose code the source lacks is never touched (nothing is deleted or expired). Each
// pass reads both lists once (at most 500000 records each), goes on past a failed write and
// reports every failure at the end, one per line; a failed list read ends it before any write.
//
// Users: every field of the person but those each side keeps its own (CarriedPersonFields:
// today `code`, `number`, the three names, `enabled` and `id_card`) is compared and copied.
// The source's `groups` records are translated by code into the target's group ids (a code
// the target lacks is skipped; no group is ever created) and added to the user's `groups_id`.
// Memberships are compared (as sets) and copied only when the source store keeps them (kind
// "internal"): the outside connector's users never carry groups, and copying its empty lists
// would strip every synchronised person of their groups.
//
// Groups (user and device): `code`, `name`, and the parent by its code among the target's
// records, including those written earlier in the same pass. Catalogues: `code` and `name`.
// Company data: keyed by the person's code, the person and the three catalogue records
// translated into the target's ids; a source reporting fewer than 100 records is refused.
//
// A source of kind "bidirectional" also gets the reverse pass: every target record is written
// back into the source, matched by code, without comparison.
#pragma once

#include <functional>
#include <vector>

#include "pkg/sync/data.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace syncer::directional {

// The fields of a person (a record of `type`) that a pass of users compares and copies: every
// singular field but those each side keeps its own (the id, the photo, the validity dates and
// stamps, the sync mode, the gender, locale, time zone, type and comments), in the type's order.
// The memberships are compared on their own.
std::vector<const google::protobuf::FieldDescriptor*> CarriedPersonFields(const google::protobuf::Descriptor* type);

// Each of `fields` in which the source record `s` differs from the target record `t` is set to
// the source's in the changed record that `edit` answers (a copy of `t`, made at its first call).
void TakeFields(const google::protobuf::Message& s, const google::protobuf::Message& t,
                const std::vector<const google::protobuf::FieldDescriptor*>& fields,
                const std::function<google::protobuf::Message&()>& edit);

class Directional final : public Operations {
 public:
  // Both must outlive the engine.
  Directional(Data& source, Data& target) : source_(source), target_(target) {}

  Status SyncDeviceGroups() override;
  Status SyncUserCompanies() override;
  Status SyncUserCompanyCategories() override;
  Status SyncUserCompanyContracts() override;
  Status SyncUserCompanyPlaces() override;
  Status SyncUserGroups() override;
  Status SyncUsers() override;

 private:
  Data& source_;
  Data& target_;
};

}  // namespace syncer::directional
