// The change-record engine: the source store holds pending changes, one record per change;
// each is applied to the target store and then consumed from the source.
//
//   syncer::record::Record engine(queue, target);
//   auto s = engine.SyncUsers();
//
// Changes are applied in list order, each matched by `code` against the target's records as
// the pass has left them (so two changes of one code apply one after the other). A change
// whose first name (a group's: name) is exactly "delete" removes the target record of its
// code; any other creates or updates it. A change is consumed (the source's ExpireUser,
// DeleteSoftUserGroup or DeleteUserPhoto of its id) only once it was applied or had nothing
// to apply; a change that failed stays queued for the next run.
//
// Users copy only `code`, `number`, `date_start`, `date_end`, the three names and `enabled`.
// Groups take their parent by its code among the target's groups; a parent the target lacks
// leaves the change queued ("Group <code> has no parent <name>"). Photos are only updated or
// removed: a photo change for a person the target lacks is consumed without a write.
//
// Failures of single changes are collected and reported at the end, one per line. A pass that
// ends early (a failed list read, a failed consume, a failed group update, any failed photo
// write) returns the ending error followed by the lines collected until then. The other
// passes of Operations do nothing here.
#pragma once

#include "pkg/sync/data.h"

namespace syncer::record {

class Record final : public Operations {
 public:
  // Both must outlive the engine.
  Record(Data& source, Data& target) : source_(source), target_(target) {}

  Status SyncUsers() override;
  Status SyncUserGroups() override;
  Status SyncUserPhotos();

  Status SyncDeviceGroups() override { return {}; }
  Status SyncDevices() { return {}; }
  Status SyncAccessLevels() { return {}; }
  Status SyncUserCompanies() override { return {}; }
  Status SyncUserCompanyCategories() override { return {}; }
  Status SyncUserCompanyContracts() override { return {}; }
  Status SyncUserCompanyPlaces() override { return {}; }
  Status SyncPrintCards() { return {}; }

 private:
  Data& source_;
  Data& target_;
};

}  // namespace syncer::record
