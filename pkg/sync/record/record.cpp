/*
 * Applies queued changes from a source store to a target store, with one pass each for users, user
 * groups and photos. A pass reads the changes and the target's records, indexes the latter by
 * code, and then walks the changes: delete, update or create at the target, put what was written
 * back into the index, and consume the change at the source. Consuming comes last, so an
 * interruption between the two steps leads to a repeated change rather than a lost one. A continue
 * in a loop therefore means that the change stays queued.
 */
#include "pkg/sync/record/record.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/config/logger.h"
#include "pkg/sync/index.h"

namespace syncer::record {
namespace {

// The name a change carries to ask for the deletion of the target record of its code: these
// six bytes exactly.
constexpr std::string_view kDeleteMarker = "delete";

// Builds the result of a pass that stops early. The new error gets the pass's name here; the
// collected ones were prepared when they were added.
std::unexpected<Error> ended(const Error& e, std::string_view context, const std::vector<Error>& collected) {
  return std::unexpected(EndedEarly(e.Wrap(context), collected));
}

// The eight fields a user change carries to the target.
void CopyUserFields(const rm::User& change, rm::User& user) {
  user.set_code(change.code());
  user.set_number(change.number());
  // An absent date is cleared rather than skipped: a change without an end date removes the one
  // the target record had.
  if (change.has_date_start())
    *user.mutable_date_start() = change.date_start();
  else
    user.clear_date_start();
  if (change.has_date_end())
    *user.mutable_date_end() = change.date_end();
  else
    user.clear_date_end();
  user.set_name_first(change.name_first());
  user.set_name_middle(change.name_middle());
  user.set_name_last(change.name_last());
  user.set_enabled(change.enabled());
}

// The deletion a marker asks for: `remove` of the target record of the change's code, when the
// target has one; nothing to do otherwise.
template <class M, class Remove>
Status DeleteMatching(const M* found, const M& change, Remove&& remove) {
  // A missing record counts as success, so the caller goes on to consume the marker; as a failure
  // it would come back on every run.
  if (found == nullptr) {
    config::log.Debugf("Delete does not exist id %d, code %s", change.id(), change.code());
    return {};
  }
  config::log.Debugf("Delete id %d, code %s", found->id(), found->code());
  return remove(found->id());
}

}  // namespace

Status Record::SyncUsers() {
  constexpr std::string_view kWrap = "SyncUsers";
  // Starts the counts afresh for each call, so one engine can run the pass again without adding to
  // the earlier result.
  tally_ = {};
  // A change that cannot be applied is logged and stays queued.
  auto failed = [&](const rm::User& change, const Error& e, std::vector<Error>& errors) {
    config::log.Error(kWrap, ": cannot store ", UserText(change), ": ", e.text());
    errors.push_back(e.Wrap(kWrap));
    ++tally_.failed;
  };
  auto changes = source_.GetUsers(ListQuery());
  if (!changes) return ended(changes.error(), kWrap, {});
  auto users = target_.GetUsers(ListQuery());
  if (!users) return ended(users.error(), kWrap, {});
  // The list itself is dropped; only the success of the read matters. A target that cannot give
  // its groups ends the pass here, before anything is written or consumed.
  if (auto groups = target_.GetUserGroups(ListQuery()); !groups) return ended(groups.error(), kWrap, {});
  Index<rm::User> target_index(std::move(users->data), users->total);

  std::vector<Error> errors;
  // A change that could not be read stays queued at the source, as one that cannot be applied.
  TakeSkipped(changes->skipped, kWrap, errors, tally_.failed);
  for (const rm::User& change : changes->data) {
    // Null when the target has no record of this code. The pointer leads into the index and stays
    // valid after Put, which keeps replaced records.
    const rm::User* found = target_index.Find(change.code());
    if (change.name_first() == kDeleteMarker) {
      if (auto s = DeleteMatching(found, change, [&](std::uint32_t id) { return target_.ExpireUser(id); }); !s) {
        failed(change, s.error(), errors);
        continue;
      }
      // A removal counts as an update; a marker that matched nothing is consumed without being
      // counted.
      if (found != nullptr) ++tally_.updated;
    } else {
      // A placeholder, because the variable must hold something before the branches; both of them
      // overwrite it.
      Result<rm::User> written = std::unexpected(Error(""));
      if (found != nullptr) {
        config::log.Debugf("Update id %d, code %s, name %s", found->id(), found->code(), found->name_first());
        // Starting from the target's own record keeps what a change does not carry, such as its id
        // and group memberships.
        rm::User user = *found;
        CopyUserFields(change, user);
        written = target_.UpdateUser(user, user.id());
      } else {
        config::log.Debugf("Create id %d, code %s, name %s", change.id(), change.code(), change.name_first());
        // Starts empty, so the change's id is not passed on: it names the entry in the queue, not
        // a person at the target.
        rm::User user;
        CopyUserFields(change, user);
        written = target_.SetUser(user);
      }
      if (!written) {
        failed(change, written.error(), errors);
        continue;
      }
      ++(found != nullptr ? tally_.updated : tally_.created);
      // Lets later changes see this write. With two changes of a code the target lacks, the first
      // goes to SetUser and the second finds the returned record and goes to UpdateUser, giving
      // created 1 and updated 1.
      target_index.Put(std::move(*written));
    }
    // The change has already been applied at this point. If it cannot be consumed the pass stops,
    // and finished stays false.
    if (auto s = source_.ExpireUser(change.id()); !s) return ended(s.error(), kWrap, errors);
  }
  // Says that the whole list was walked, not that all went well; failed changes are counted
  // separately.
  tally_.finished = true;
  return ParseErrors(errors);
}

// Works like the user pass, with a parent to resolve for each written group and without touching
// tally_.
Status Record::SyncUserGroups() {
  constexpr std::string_view kWrap = "SyncUserGroups";
  auto changes = source_.GetUserGroups(ListQuery());
  if (!changes) return ended(changes.error(), kWrap, {});
  auto groups = target_.GetUserGroups(ListQuery());
  if (!groups) return ended(groups.error(), kWrap, {});
  Index<rm::UserGroup> target_index(std::move(groups->data), groups->total);

  std::vector<Error> errors;
  std::size_t unread = 0;
  TakeSkipped(changes->skipped, kWrap, errors, unread);
  // The parent of `group` by the change's parent code; false (and a collected error) when the
  // target lacks it. An empty parent code leaves parent_id as it is.
  auto take_parent = [&](const rm::UserGroup& change, rm::UserGroup& group) {
    const std::string& parent_code = change.parent().code();
    if (parent_code.empty()) return true;
    const rm::UserGroup* parent = target_index.Find(parent_code);
    // The index gains each group as it is written, so a parent listed before its child is found in
    // the same run. If the child comes first and the target lacks the parent, the child stays
    // queued and can succeed on a later run, once the parent exists.
    if (parent == nullptr) {
      errors.push_back(Error("Group " + group.code() + " has no parent " + change.parent().name()));
      return false;
    }
    group.set_parent_id(parent->id());
    return true;
  };

  for (const rm::UserGroup& change : changes->data) {
    const rm::UserGroup* found = target_index.Find(change.code());
    if (change.name() == kDeleteMarker) {
      if (auto s = DeleteMatching(found, change, [&](std::uint32_t id) { return target_.DeleteSoftUserGroup(id); });
          !s) {
        errors.push_back(s.error().Wrap(kWrap));
        continue;
      }
    } else if (found != nullptr) {
      config::log.Debugf("Update id %d, code %s, name %s", found->id(), found->code(), found->name());
      rm::UserGroup group = *found;
      group.set_code(change.code());
      group.set_name(change.name());
      // Skips the write and the consume alike; take_parent has already collected the error.
      if (!take_parent(change, group)) continue;
      auto written = target_.UpdateUserGroup(group, group.id());
      if (!written) return ended(written.error(), kWrap, errors);
      target_index.Put(std::move(*written));
    } else {
      config::log.Debugf("Create id %d, code %s, name %s", change.id(), change.code(), change.name());
      rm::UserGroup group;
      group.set_code(change.code());
      config::log.Warn(change.parent().code());
      group.set_name(change.name());
      if (!take_parent(change, group)) continue;
      auto written = target_.SetUserGroup(group);
      if (!written) {
        errors.push_back(written.error().Wrap(kWrap));
        continue;
      }
      target_index.Put(std::move(*written));
    }
    if (auto s = source_.DeleteSoftUserGroup(change.id()); !s) return ended(s.error(), kWrap, errors);
  }
  return ParseErrors(errors);
}

// Errors carry the name "SyncPhotos", which differs from the method's. Failures after the lists
// are read end the pass at once, so the collected errors come from skipped records alone.
Status Record::SyncUserPhotos() {
  constexpr std::string_view kWrap = "SyncPhotos";
  auto changes = source_.GetUserPhotos(ListQuery());
  if (!changes) return ended(changes.error(), kWrap, {});
  auto photos = target_.GetUserPhotos(ListQuery());
  if (!photos) return ended(photos.error(), kWrap, {});
  Index<rm::User> target_index(std::move(photos->data), photos->total);

  std::vector<Error> errors;
  std::size_t unread = 0;
  TakeSkipped(changes->skipped, kWrap, errors, unread);
  for (const rm::User& change : changes->data) {
    const rm::User* found = target_index.Find(change.code());
    if (change.name_first() == kDeleteMarker) {
      if (auto s = DeleteMatching(found, change, [&](std::uint32_t id) { return target_.DeleteUserPhoto(id); }); !s)
        return ended(s.error(), kWrap, errors);
    } else if (found != nullptr) {
      config::log.Debugf("Update id %d, code %s, name %s", found->id(), found->code(), found->name_first());
      // The copy keeps the target's other fields; the code, first name and thumbnail are taken
      // from the change.
      rm::User user = *found;
      user.set_code(change.code());
      user.set_name_first(change.name_first());
      user.set_thumbnail(change.thumbnail());
      auto written = target_.UpdateUserPhoto(user, user.id());
      if (!written) return ended(written.error(), kWrap, errors);
      target_index.Put(std::move(*written));
    } else {
      // Falls through to the consume below, so a photo for an unknown person does not stay in the
      // queue.
      config::log.Debugf("Create can't id %d, code %s, name %s", change.id(), change.code(), change.name_first());
    }
    if (auto s = source_.DeleteUserPhoto(change.id()); !s) return ended(s.error(), kWrap, errors);
  }
  return ParseErrors(errors);
}

}  // namespace syncer::record
