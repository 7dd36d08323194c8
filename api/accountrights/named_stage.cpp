/*
 * Runs a handler once the request has passed what its rule asks: first the device, then the second
 * permission key, then the people it names. PeopleNamed finds those people by walking the request
 * along the rule's field paths through protobuf reflection. RunNamedStage takes the hold on them
 * before it judges them, so that the judgement still stands when the handler writes. The hold
 * stays a local here and reaches the handler through closures on the call, which are taken away
 * again when the handler returns.
 */
#include "api/accountrights/named_stage.h"

#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Rurove/model/device.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/storestatus.h"
#include "datastore/permission.h"
#include "datastore/personhold.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "model/context.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::accountrights {

namespace {

namespace pb = google::protobuf;

// The people named by the field path `path` from `message` on, into `out`; `optional`: the
// message was reached through a single nested message, whose empty text names nobody.
void CollectPeople(const pb::Message& message, std::string_view path, bool optional,
                   std::vector<std::optional<std::uint32_t>>& out) {
  // Without a dot, `dot` is npos and substr takes the whole path: this is the last step, whose
  // field is read below.
  const std::size_t dot = path.find('.');
  const std::string name(path.substr(0, dot));
  const pb::FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(name);
  // A path that does not fit the message is an error in the rule, not in the request, so it throws
  // instead of answering a status.
  if (f == nullptr) throw std::logic_error(message.GetDescriptor()->full_name() + " has no field " + name);
  const pb::Reflection& r = *message.GetReflection();
  if (dot != std::string_view::npos) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
      throw std::logic_error(f->full_name() + " holds no message");
    const std::string_view rest = path.substr(dot + 1);
    if (f->is_repeated()) {
      // Elements of a list are walked with `optional` false: an empty text in one still becomes an
      // entry.
      for (int i = 0; i < r.FieldSize(message, f); ++i)
        CollectPeople(r.GetRepeatedMessage(message, f, i), rest, false, out);
    } else if (r.HasField(message, f)) {
      CollectPeople(r.GetMessage(message, f), rest, true, out);
    }
    return;
  }
  // A single field is read once even when unset, and then gives its default: an empty text or 0.
  const int size = f->is_repeated() ? r.FieldSize(message, f) : 1;
  for (int i = 0; i < size; ++i) {
    std::uint64_t number = 0;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        const std::string text = f->is_repeated() ? r.GetRepeatedString(message, f, i) : r.GetString(message, f);
        if (text.empty() && optional) continue;
        out.push_back(rurivuruz::PersonID(text));
        // Goes on with the loop, past the number handling below the switch, which is not for
        // texts.
        continue;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        number = f->is_repeated() ? r.GetRepeatedUInt32(message, f, i) : r.GetUInt32(message, f);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        number = f->is_repeated() ? r.GetRepeatedUInt64(message, f, i) : r.GetUInt64(message, f);
        break;
      default: throw std::logic_error(f->full_name() + " cannot name a person");
    }
    // 0 is also what an unset number reads as, so it names nobody, whatever `optional` says.
    if (number == 0) continue;
    // A number too large for a person becomes an entry without a value: cast alone, 4294967296
    // would turn into 0 and 4294967297 into person 1.
    out.push_back(number <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(number))
                                       : std::nullopt);
  }
}

}  // namespace

// Entries follow the order of the paths, and a person named twice appears twice. An entry without
// a value stands for a name that gives no person.
std::vector<std::optional<std::uint32_t>> PeopleNamed(std::string_view fields, const pb::Message& request) {
  std::vector<std::optional<std::uint32_t>> out;
  while (!fields.empty()) {
    // "a.b,c" gives "a.b", then "c". Spaces are not trimmed, so they would count as part of a
    // field's name.
    const std::size_t comma = fields.find(',');
    CollectPeople(request, fields.substr(0, comma), false, out);
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
  }
  return out;
}

grpc::Status RunNamedStage(datastore::Store* store, server::Call& call, const server::AuthzRule& rule,
                           const pb::Message& request, const std::function<grpc::Status()>& handler) {
  if (store == nullptr || !call.caller) return handler();
  // The device first, as a terminal command has always refused it before anything else. A record
  // that names a terminal by its code (a log) reaches it as a command would.
  if (!rule.device.empty()) {
    std::optional<Rurove::model::Device> device;
    if (grpc::Status s = record::DeviceWithin(store->db(), *call.caller, DeviceNamed(rule.device, request),
                                              rule.every_device, device);
        !s.ok())
      return s;
    // The handler finds it under model::ContextKey::kDevice.
    if (device) call.values.Set(model::ContextKey::kDevice, std::move(*device));
  }
  if (!rule.second_key.empty() && !call.caller->Grants(rule.second_key, rule.second_bit))
    return server::PermissionDenied();
  std::vector<std::uint32_t> people;
  bool unnamed = false;
  for (const std::optional<std::uint32_t>& person : PeopleNamed(rule.person, request)) {
    if (person)
      people.push_back(*person);
    else
      unnamed = true;
  }
  // From before the check through the handler's commit, so that no check judges a state another
  // writer of the person is changing; all at once, so that two writers never hold a part each.
  std::optional<datastore::PersonHolds::Held> held;
  // A read takes no hold, and so gets none of the closures set below.
  if (rule.bit != server::kRead && !people.empty()) {
    held = store->people().Hold(people, call.deadline, call.caller ? call.caller->user_id : 0);
    if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  }
  if (rule.judged == server::Judged::ByRule) {
    const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, std::string(kPersonNotFound));
    // One name without a person refuses the whole request, with the same answer as a person
    // outside the caller's scope, so the two cannot be told apart.
    if (unnamed) return not_found;
    datastore::Executor& db = store->db();
    const datastore::Scope scope = datastore::GroupScope(call.caller->permissions);
    for (const std::uint32_t person : people) {
      auto within = datastore::UserInScope(db, person, scope);
      if (!within) return Internal(within.error());
      if (!*within) return not_found;
    }
    if (!people.empty()) {
      // Read once, after the hold was taken, and used for each person.
      auto caller = CallerRights(db, *call.caller);
      if (!caller) return Internal(caller.error());
      // Whatever reaches a person's credentials reaches what its login logs in with.
      for (const std::uint32_t person : people)
        if (grpc::Status s = CheckPerson(db, *caller, person); !s.ok()) return s;
    }
  }
  if (held) {
    if (grpc::Status s = api::NoteLeaseHolder(*store, call.values); !s.ok()) return s;
    // Tells later steps whom the call holds already: KeepWritten takes a hold only on people
    // missing here.
    call.held = people;
    call.values.Set(model::ContextKey::kPersonHolds, &store->people());
    // Clearing `call.held` goes with the loosening: otherwise KeepWritten would skip the new hold
    // it needs before its store write.
    call.let_go = [&] {
      held->Loosen();
      call.held.clear();
      return held->AwaitEarlier(call.deadline);
    };
    // Moves the hold out of this function into a shared pointer, so that the turn can outlast the
    // handler for as long as someone keeps the pointer.
    call.keep_turn = [&]() -> std::shared_ptr<void> {
      return std::make_shared<datastore::PersonHolds::Held>(std::move(*held));
    };
  }
  call.named_judged = true;
  grpc::Status status = handler();
  // Both closures refer to the local `held`, which ends with this function while the call lives
  // on: they must not stay behind on it.
  call.held.clear();
  call.let_go = nullptr;
  call.keep_turn = nullptr;
  return status;
}

}  // namespace api::accountrights
