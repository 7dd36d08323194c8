#include "pkg/sync/directional/directional.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/config/logger.h"
#include "pkg/sync/index.h"

namespace syncer::directional {
namespace {

namespace pb = google::protobuf;

// What each side keeps of its people: their ids, photos, validity and stamps are the store's
// own, and gender, locale, time zone, type and comments are set where the person is kept.
constexpr std::string_view kKeptByEachSide[] = {"id",         "thumbnail",  "date_start", "date_end", "created_at",
                                                "updated_at", "deleted_at", "sync",       "gender",   "locale",
                                                "timezone",   "type",       "comments"};

// Whether `a` and `b`, of one type whose reflection is `r`, hold the same in field `f`.
bool SameField(const pb::Reflection* r, const pb::Message& a, const pb::Message& b, const pb::FieldDescriptor* f) {
  using FD = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(a, f) == r->GetInt32(b, f);
    case FD::CPPTYPE_INT64: return r->GetInt64(a, f) == r->GetInt64(b, f);
    case FD::CPPTYPE_UINT32: return r->GetUInt32(a, f) == r->GetUInt32(b, f);
    case FD::CPPTYPE_UINT64: return r->GetUInt64(a, f) == r->GetUInt64(b, f);
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(a, f) == r->GetDouble(b, f);
    case FD::CPPTYPE_FLOAT: return r->GetFloat(a, f) == r->GetFloat(b, f);
    case FD::CPPTYPE_BOOL: return r->GetBool(a, f) == r->GetBool(b, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(a, f) == r->GetEnumValue(b, f);
    case FD::CPPTYPE_STRING: {
      std::string sa, sb;
      return r->GetStringReference(a, f, &sa) == r->GetStringReference(b, f, &sb);
    }
    case FD::CPPTYPE_MESSAGE: {
      const bool ha = r->HasField(a, f), hb = r->HasField(b, f);
      return ha == hb && (!ha || r->GetMessage(a, f).SerializeAsString() == r->GetMessage(b, f).SerializeAsString());
    }
  }
  return true;
}

// The field `f` of `to` set to what `from` holds.
void SetField(const pb::Message& from, pb::Message& to, const pb::FieldDescriptor* f) {
  const pb::Reflection* rf = from.GetReflection();
  const pb::Reflection* rt = to.GetReflection();
  using FD = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: rt->SetInt32(&to, f, rf->GetInt32(from, f)); return;
    case FD::CPPTYPE_INT64: rt->SetInt64(&to, f, rf->GetInt64(from, f)); return;
    case FD::CPPTYPE_UINT32: rt->SetUInt32(&to, f, rf->GetUInt32(from, f)); return;
    case FD::CPPTYPE_UINT64: rt->SetUInt64(&to, f, rf->GetUInt64(from, f)); return;
    case FD::CPPTYPE_DOUBLE: rt->SetDouble(&to, f, rf->GetDouble(from, f)); return;
    case FD::CPPTYPE_FLOAT: rt->SetFloat(&to, f, rf->GetFloat(from, f)); return;
    case FD::CPPTYPE_BOOL: rt->SetBool(&to, f, rf->GetBool(from, f)); return;
    case FD::CPPTYPE_ENUM: rt->SetEnumValue(&to, f, rf->GetEnumValue(from, f)); return;
    case FD::CPPTYPE_STRING: rt->SetString(&to, f, rf->GetString(from, f)); return;
    case FD::CPPTYPE_MESSAGE:
      if (rf->HasField(from, f))
        rt->MutableMessage(&to, f)->CopyFrom(rf->GetMessage(from, f));
      else
        rt->ClearField(&to, f);
      return;
  }
}

}  // namespace

std::vector<const pb::FieldDescriptor*> CarriedPersonFields(const pb::Descriptor* type) {
  std::vector<const pb::FieldDescriptor*> out;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->is_repeated() || std::ranges::find(kKeptByEachSide, f->name()) != std::end(kKeptByEachSide)) continue;
    out.push_back(f);
  }
  return out;
}

void TakeFields(const pb::Message& s, const pb::Message& t, const std::vector<const pb::FieldDescriptor*>& fields,
                const std::function<pb::Message&()>& edit) {
  const pb::Reflection* r = s.GetReflection();
  for (const pb::FieldDescriptor* f : fields) {
    if (SameField(r, s, t, f)) continue;
    SetField(s, edit(), f);
  }
}

namespace {

// The target record being changed: a copy of `t`, made by the first difference found, so that
// an unchanged record costs no copy.
template <class M>
M& Edit(std::optional<M>& out, const M& t) {
  if (!out) out.emplace(t);
  return *out;
}

// Copies one field of the source record `s` into the changed target record when it differs
// from the target record `t`.
#define SYNC_TAKE(field) \
  if (t.field() != s.field()) Edit(out, t).set_##field(s.field());

std::unexpected<Error> fail(const Error& e, std::string_view context) { return std::unexpected(e.Wrap(context)); }

// One record kind: its list, create and update operations, and the texts its failures are
// wrapped with.
template <class M>
struct Kind {
  Result<List<M>> (Data::*list)(const rm::Query&);
  Result<M> (Data::*create)(const M&);
  Result<M> (Data::*update)(const M&, std::uint32_t);
  std::string_view list_wrap;
  std::string_view write_wrap;
};

// The list as an index; its rows that could not be read, and the records of a code that a later
// one replaced, when `skipped` is given (a source's list), go there.
template <class M>
Result<Index<M>> Read(Data& data, const Kind<M>& kind, std::string_view wrap, std::vector<Error>* skipped = nullptr) {
  auto r = (data.*kind.list)(ListQuery());
  if (!r) return fail(r.error(), wrap);
  if (skipped != nullptr) *skipped = std::move(r->skipped);
  return Index<M>(std::move(r->data), r->total, skipped);
}

// A record as a failure line names it.
template <class M>
std::string Named(const M& record) {
  if constexpr (std::is_same_v<M, rm::User>)
    return UserText(record);
  else
    return "record " + record.code();
}

// Counts a write in `tally`; a failed one is logged, naming the record, and joins `errors`.
template <class M>
bool Count(Result<M>& written, bool created, const Kind<M>& kind, const M& record, Tally& tally,
           std::vector<Error>& errors) {
  if (!written) {
    config::log.Error(kind.write_wrap, ": cannot store ", Named(record), ": ", written.error().text());
    errors.push_back(written.error().Wrap(kind.write_wrap));
    ++tally.failed;
    return false;
  }
  ++(created ? tally.created : tally.updated);
  return true;
}

// Applies one source record to the target: updated when `copy(source, target_record, out)`
// finds a difference and copies it into `out`, created when the target lacks its code. A
// failed write is counted and joins `errors`; a successful one replaces the target index's
// entry.
template <class M, class Copy>
void Visit(Data& target, const Kind<M>& kind, Index<M>& target_index, const M& record, Copy&& copy, Tally& tally,
           std::vector<Error>& errors) {
  Result<M> written = std::unexpected(Error(""));
  bool created = false;
  if (const M* found = target_index.Find(record.code())) {
    config::log.Debugf("source colision code %s", record.code());
    std::optional<M> changed;
    copy(record, *found, changed);
    if (!changed) return;
    config::log.Debugf("source colision update code %s", record.code());
    written = (target.*kind.update)(*changed, changed->id());
  } else {
    config::log.Debugf("source new code %s", record.code());
    created = true;
    written = (target.*kind.create)(record);
  }
  if (!Count(written, created, kind, record, tally, errors)) return;
  target_index.Put(std::move(*written));
}

// Every target record written back into a "bidirectional" source, without comparison.
template <class M>
void Reverse(Data& source, const Kind<M>& kind, Index<M>& source_index, const Index<M>& target_index, Tally& tally,
             std::vector<Error>& errors) {
  for (const M* record : target_index.InOrder()) {
    Result<M> written = std::unexpected(Error(""));
    const M* found = source_index.Find(record->code());
    if (found != nullptr) {
      config::log.Debugf("target colision code %s", record->code());
      written = (source.*kind.update)(*record, found->id());
    } else {
      config::log.Debugf("target new code %s", record->code());
      written = (source.*kind.create)(*record);
    }
    if (!Count(written, found == nullptr, kind, *record, tally, errors)) continue;
    source_index.Put(std::move(*written));
  }
}

// The frame of every pass but the users' and the companies': both lists, the visits, the
// reverse pass, the collected failures.
template <class M, class Copy>
Status Pass(Data& source, Data& target, const Kind<M>& kind, Copy&& copy, Tally& tally) {
  tally = {};
  std::vector<Error> skipped;
  auto source_index = Read(source, kind, kind.list_wrap, &skipped);
  if (!source_index) return std::unexpected(source_index.error());
  auto target_index = Read(target, kind, kind.list_wrap);
  if (!target_index) return std::unexpected(target_index.error());

  std::vector<Error> errors;
  TakeSkipped(skipped, kind.write_wrap, errors, tally.failed);
  for (const M* record : source_index->InOrder())
    Visit(
        target, kind, *target_index, *record,
        [&](const M& s, const M& t, std::optional<M>& out) { copy(s, t, out, *target_index); }, tally, errors);
  if (source.Type() == kBidirectional) Reverse(source, kind, *source_index, *target_index, tally, errors);
  tally.finished = true;
  return ParseErrors(errors);
}

// The parent of a group, by its code among the target's groups: a parent the target lacks
// leaves `parent_id` as it is.
template <class M>
void TakeParent(const M& s, const M& t, std::optional<M>& out, Index<M>& target_index) {
  if (!s.has_parent() || s.parent().code().empty()) return;
  const M* parent = target_index.Find(s.parent().code());
  if (parent != nullptr && parent->id() != t.parent_id()) Edit(out, t).set_parent_id(parent->id());
}

template <class M>
void CopyGroup(const M& s, const M& t, std::optional<M>& out, Index<M>& target_index) {
  SYNC_TAKE(code)
  SYNC_TAKE(name)
  TakeParent(s, t, out, target_index);
}

template <class M>
void CopyCatalogue(const M& s, const M& t, std::optional<M>& out, Index<M>&) {
  SYNC_TAKE(code)
  SYNC_TAKE(name)
}

// Whether every id of each list is in the other one; order and repetitions do not count.
bool SameSet(const google::protobuf::RepeatedField<std::uint32_t>& a,
             const google::protobuf::RepeatedField<std::uint32_t>& b) {
  auto within = [](const auto& x, const auto& y) {
    return std::all_of(x.begin(), x.end(),
                       [&](std::uint32_t id) { return std::find(y.begin(), y.end(), id) != y.end(); });
  };
  return within(a, b) && within(b, a);
}

void CopyUser(const rm::User& s, const rm::User& t, std::optional<rm::User>& out, bool memberships) {
  static const auto kCarried = CarriedPersonFields(rm::User::descriptor());
  TakeFields(s, t, kCarried, [&]() -> google::protobuf::Message& { return Edit(out, t); });
  if (memberships && !SameSet(s.groups_id(), t.groups_id())) *Edit(out, t).mutable_groups_id() = s.groups_id();
}

void CopyCompany(const rm::UserCompany& s, const rm::UserCompany& t, std::optional<rm::UserCompany>& out) {
  SYNC_TAKE(category_id)
  SYNC_TAKE(contract_id)
  SYNC_TAKE(place_id)
}

#undef SYNC_TAKE

// The id of the target's catalogue record of the same code as `record`, when there is one.
// A company record without the catalogue record has nothing to translate.
template <class C>
const C* Translated(bool present, const C& record, Index<C>& target_index) {
  if (!present) return nullptr;
  return target_index.Find(record.code());
}

const Kind<rm::User> kUsers{&Data::GetUsers, &Data::SetUser, &Data::UpdateUser, "GetUsers", "SyncGetUsers"};
const Kind<rm::UserGroup> kUserGroups{&Data::GetUserGroups, &Data::SetUserGroup, &Data::UpdateUserGroup,
                                      "GetUserGroups", "SyncGetUserGroups"};
const Kind<rm::DeviceGroup> kDeviceGroups{&Data::GetDeviceGroups, &Data::SetDeviceGroup, &Data::UpdateDeviceGroup,
                                          "GetDeviceGroups", "SyncGetDeviceGroups"};
const Kind<rm::UserCompanyCategory> kCategories{&Data::GetUserCompanyCategories, &Data::SetUserCompanyCategory,
                                                &Data::UpdateUserCompanyCategory, "GetUserCompanyCategories",
                                                "SyncGetUserCompanyCategories"};
const Kind<rm::UserCompanyContract> kContracts{&Data::GetUserCompanyContracts, &Data::SetUserCompanyContract,
                                               &Data::UpdateUserCompanyContract, "GetUserCompanyContracts",
                                               "SyncGetUserCompanyContracts"};
const Kind<rm::UserCompanyPlace> kPlaces{&Data::GetUserCompanyPlaces, &Data::SetUserCompanyPlace,
                                         &Data::UpdateUserCompanyPlace, "GetUserCompanyPlaces",
                                         "SyncGetUserCompanyPlaces"};
const Kind<rm::UserCompany> kCompanies{&Data::GetUserCompanies, &Data::SetUserCompany, &Data::UpdateUserCompany,
                                       "GetUserCompanies", "SyncGetUserCompanies"};

// A company pass over fewer source records than this is taken for a broken source.
constexpr std::int32_t kMinimumCompanies = 100;

}  // namespace

Status Directional::SyncUsers() {
  tally_ = {};
  std::vector<Error> skipped;
  auto source_index = Read(source_, kUsers, "GetUsers", &skipped);
  if (!source_index) return std::unexpected(source_index.error());
  auto target_index = Read(target_, kUsers, "GetUsers");
  if (!target_index) return std::unexpected(target_index.error());
  auto groups = target_.GetUserGroups(ListQuery());
  if (!groups) return fail(groups.error(), "SyncUsers");
  Index<rm::UserGroup> group_index(std::move(groups->data), groups->total);

  const std::string kind = source_.Type();
  const bool memberships = kind == kInternal;
  std::vector<Error> errors;
  TakeSkipped(skipped, kUsers.write_wrap, errors, tally_.failed);
  rm::User translated;
  for (const rm::User* read : source_index->InOrder()) {
    const rm::User* user = read;
    if (read->groups_size() > 0) {  // only then is there anything to add to the read record
      translated = *read;
      for (const rm::UserGroup& g : read->groups())
        if (const rm::UserGroup* same = group_index.Find(g.code())) translated.add_groups_id(same->id());
      user = &translated;
    }
    Visit(
        target_, kUsers, *target_index, *user,
        [&](const rm::User& s, const rm::User& t, std::optional<rm::User>& out) { CopyUser(s, t, out, memberships); },
        tally_, errors);
  }
  if (kind == kBidirectional) Reverse(source_, kUsers, *source_index, *target_index, tally_, errors);
  tally_.finished = true;
  return ParseErrors(errors);
}

Status Directional::SyncUserGroups() { return Pass(source_, target_, kUserGroups, CopyGroup<rm::UserGroup>, tally_); }

Status Directional::SyncDeviceGroups() {
  return Pass(source_, target_, kDeviceGroups, CopyGroup<rm::DeviceGroup>, tally_);
}

Status Directional::SyncUserCompanyCategories() {
  return Pass(source_, target_, kCategories, CopyCatalogue<rm::UserCompanyCategory>, tally_);
}

Status Directional::SyncUserCompanyContracts() {
  return Pass(source_, target_, kContracts, CopyCatalogue<rm::UserCompanyContract>, tally_);
}

Status Directional::SyncUserCompanyPlaces() {
  return Pass(source_, target_, kPlaces, CopyCatalogue<rm::UserCompanyPlace>, tally_);
}

Status Directional::SyncUserCompanies() {
  tally_ = {};
  auto source = source_.GetUserCompanies(ListQuery());
  if (!source) return fail(source.error(), "GetUserCompanies");
  const std::int32_t source_total = source->total;
  std::vector<Error> duplicates;
  Index<rm::UserCompany> source_index(std::move(source->data), source->total, &duplicates);
  auto target_index = Read(target_, kCompanies, "GetUserCompanies");
  if (!target_index) return std::unexpected(target_index.error());
  auto users = Read(target_, kUsers, "SyncUserCompanies GetUsers");
  if (!users) return std::unexpected(users.error());
  auto categories = Read(target_, kCategories, "SyncUserCompanies GetUserCompanyCategories");
  if (!categories) return std::unexpected(categories.error());
  auto contracts = Read(target_, kContracts, "SyncUserCompanies GetUserCompanyContracts");
  if (!contracts) return std::unexpected(contracts.error());
  auto places = Read(target_, kPlaces, "SyncUserCompanies GetUserCompanyPlaces");
  if (!places) return std::unexpected(places.error());

  if (source_total < kMinimumCompanies)
    return std::unexpected(Error("possible source error: there are less than 100 users to sync"));

  std::vector<Error> errors;
  TakeSkipped(duplicates, kCompanies.write_wrap, errors, tally_.failed);
  for (const rm::UserCompany* read : source_index.InOrder()) {
    const rm::User* person = users->Find(read->code());
    if (person == nullptr)
      return std::unexpected(
          EndedEarly(Error("possible targetUser error: user with code " + read->code() + " does not exist"), errors));
    rm::UserCompany company = *read;
    company.set_id(person->id());
    if (const auto* c = Translated(read->has_category(), read->category(), *categories)) {
      company.set_category_id(c->id());
      company.mutable_category()->set_id(c->id());
    }
    if (const auto* c = Translated(read->has_contract(), read->contract(), *contracts)) {
      company.set_contract_id(c->id());
      company.mutable_contract()->set_id(c->id());
    }
    if (const auto* p = Translated(read->has_place(), read->place(), *places)) {
      company.set_place_id(p->id());
      company.mutable_place()->set_id(p->id());
    }
    Visit(target_, kCompanies, *target_index, company, CopyCompany, tally_, errors);
  }
  if (source_.Type() == kBidirectional) Reverse(source_, kCompanies, source_index, *target_index, tally_, errors);
  tally_.finished = true;
  return ParseErrors(errors);
}

}  // namespace syncer::directional
