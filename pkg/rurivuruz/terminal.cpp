/*
 * Carries out operations on biometric terminals by way of the outside terminals service. Each
 * operation opens a session, puts the session's terminal into its request and makes a blocking
 * call whose gRPC status becomes the result. Sending persons takes more steps: their credentials
 * are fetched from the identifications service over the same channel, the caller's judge rules on
 * them, and only then does one call send the users. The last functions read the devices from the
 * database and run an operation on the enabled IP ones, counting successes and failures.
 */
#include "pkg/rurivuruz/terminal.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/device.h"
#include "pkg/config/logger.h"
#include "pkg/config/summary.h"

namespace rurivuruz {

namespace {

using Rurivuruz::api::Terminals;
namespace rv = Rurivuruz::model;

// What an operation holds while it runs: its own connection and the terminal's address. The
// connection closes when the session goes out of scope, on every path.
struct Session {
  std::shared_ptr<grpc::Channel> channel;
  rv::Terminal terminal;
};

// Connects first and converts the device second, so a failed connection is reported before a
// device that cannot be converted. Only the conversion error gets the operation's name added.
Result<Session> open(const Rurove::model::Device& device, std::string_view operation) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  auto terminal = SetDevice(device);
  if (!terminal) return std::unexpected(terminal.error().Wrap("could not set device in " + std::string(operation)));
  return Session{std::move(*channel), std::move(*terminal)};
}

Status terminalAnswer(const grpc::Status& status) {
  if (!status.ok()) return std::unexpected(Error::FromStatus(status));
  return {};
}

// The credentials of a person's identification: nullopt when the service has none for the
// person (or one without credentials); an error for any other failure, which must not be
// taken for "no credentials".
Result<std::optional<rv::Credentials>> credentialsOf(
    Rurivuruz::api::Identifications::Stub& ids, const Rurove::model::User& person, std::string_view operation,
    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
  // Made anew for each person, because a client context cannot be used for a second call.
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, deadline);
  Rurivuruz::api::GetIdentificationRequest request;
  // The service knows the person by the database id in decimal, so id 42 is asked for as "42"; the
  // person's number and code play no part here.
  request.set_code(std::to_string(person.id()));
  Rurivuruz::api::GetIdentificationResponse reply;
  const grpc::Status status = ids.GetIdentification(&context, request, &reply);
  // Has to come before the general test below, which would otherwise turn a person unknown to the
  // service into an error.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return std::nullopt;
  if (!status.ok()) {
    return std::unexpected(Error::FromStatus(status).Wrap("could not get identification " + request.code() + " in " +
                                                          std::string(operation)));
  }
  // Reading an unset protobuf field yields an empty default message, so presence is tested;
  // otherwise an answer without credentials would look like credentials that were found.
  if (!reply.has_data() || !reply.data().has_credentials()) return std::nullopt;
  return std::move(*reply.mutable_data()->mutable_credentials());
}

// Takes the users by value so that they can be moved into the request. All of them travel in one
// call, which has one status for the whole list.
Status sendUsers(Session& session, std::vector<rv::User> users,
                 std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline, deadline);
  Rurivuruz::api::SetUsersRequest request;
  *request.mutable_terminal() = session.terminal;
  for (auto& user : users) *request.add_users() = std::move(user);
  google::protobuf::Empty reply;
  return terminalAnswer(Terminals::NewStub(session.channel)->SetUsers(&context, request, &reply));
}

}  // namespace

// The terminal's user id is the person's number, not the database id: a person with id 42 and
// number 1007 is sent as 1007, though the credentials are looked up under "42". Credentials are
// left unset for the caller to fill in.
rv::User TerminalUser(const Rurove::model::User& person, bool administrator) {
  rv::User user;
  user.set_id(person.number());
  user.set_code(person.code());
  user.set_name(person.name_first());
  user.set_enabled(person.enabled());
  user.set_admin_level(administrator ? rv::ADMINISTRATOR : rv::USER);
  // The comments are not copied into `message`: a terminal shows that on its screen, and the
  // comments hold the person's PIN.
  return user;
}

// The reply carries nothing, so the status of the call is the whole answer.
Status IsAlive(const Rurove::model::Device& device) {
  auto session = open(device, "IsAlive");
  if (!session) return std::unexpected(session.error());
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  Rurivuruz::api::IsAliveRequest request;
  *request.mutable_terminal() = session->terminal;
  google::protobuf::Empty reply;
  return terminalAnswer(Terminals::NewStub(session->channel)->IsAlive(&context, request, &reply));
}

// Has three outcomes: an error, nullopt when the call succeeded but brought no fingerprint, and
// the fingerprint itself. It runs under the capture deadline instead of the one for ordinary
// calls.
Result<std::optional<rv::Fingerprint>> Capture(const Rurove::model::Device& device) {
  auto session = open(device, "Capture");
  if (!session) return std::unexpected(session.error());
  grpc::ClientContext context;
  SetDeadline(context, kCaptureDeadline);
  Rurivuruz::api::CaptureRequest request;
  *request.mutable_terminal() = session->terminal;
  Rurivuruz::api::CaptureResponse reply;
  if (auto ok = terminalAnswer(Terminals::NewStub(session->channel)->Capture(&context, request, &reply)); !ok)
    return std::unexpected(ok.error());
  if (!reply.has_fingerprint()) return std::nullopt;
  return std::move(*reply.mutable_fingerprint());
}

// Works as Capture does, with nullopt for a successful call that brought no tag.
Result<std::optional<rv::Tag>> CaptureCard(const Rurove::model::Device& device) {
  auto session = open(device, "CaptureCard");
  if (!session) return std::unexpected(session.error());
  grpc::ClientContext context;
  SetDeadline(context, kCaptureDeadline);
  Rurivuruz::api::CaptureCardRequest request;
  *request.mutable_terminal() = session->terminal;
  Rurivuruz::api::CaptureCardResponse reply;
  if (auto ok = terminalAnswer(Terminals::NewStub(session->channel)->CaptureCard(&context, request, &reply)); !ok)
    return std::unexpected(ok.error());
  if (!reply.has_tag()) return std::nullopt;
  return std::move(*reply.mutable_tag());
}

Status SetTime(const Rurove::model::Device& device) {
  auto session = open(device, "SetTime");
  if (!session) return std::unexpected(session.error());
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  Rurivuruz::api::SetTimeRequest request;
  *request.mutable_terminal() = session->terminal;
  google::protobuf::Empty reply;
  return terminalAnswer(Terminals::NewStub(session->channel)->SetTime(&context, request, &reply));
}

Status SetWorkcodes(const Rurove::model::Device& device, std::span<const Rurove::model::Workcode> workcodes) {
  auto session = open(device, "SetWorkcodes");
  if (!session) return std::unexpected(session.error());
  Rurivuruz::api::SetWorkcodesRequest request;
  *request.mutable_terminal() = session->terminal;
  for (const auto& w : workcodes) {
    // Work codes not marked for the device are left out and the rest keep their order: marks of
    // yes, no, yes send the first and third. If none is marked, the request still goes out with an
    // empty list.
    if (!w.in_device()) continue;
    rv::Workcode* sent = request.add_workcodes();
    sent->set_id(w.number());
    sent->set_name(w.name());
  }
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  google::protobuf::Empty reply;
  return terminalAnswer(Terminals::NewStub(session->channel)->SetWorkcodes(&context, request, &reply));
}

Status SetUser(const Rurove::model::Device& device, const Rurove::model::User& person,
               const Rurove::model::UserAccount* account, const Judge& judge,
               std::optional<std::chrono::system_clock::time_point> deadline) {
  auto session = open(device, "SetUser");
  if (!session) return std::unexpected(session.error());
  // The account may be null; the person is then sent as an ordinary user.
  rv::User user = TerminalUser(person, account && account->admin_device() == Rurove::model::ADMINISTRATOR);
  rv::Credentials* credentials = user.mutable_credentials();
  // The PIN from the comments is a fallback, put in place before the service is asked. It stays
  // only if the service has no credentials for the person.
  if (!person.comments().empty()) {
    rv::Tag* pin = credentials->add_tags();
    pin->set_type(rv::PIN);
    pin->set_number(person.comments());
    pin->set_default_(true);
  }
  auto ids = Rurivuruz::api::Identifications::NewStub(session->channel);
  auto found = credentialsOf(*ids, person, "SetUser", deadline);
  if (!found) return std::unexpected(found.error());
  // Replaces the whole message, the fallback PIN included, so the two sources are never mixed. The
  // pointer still refers to the credentials inside the user.
  if (*found) *credentials = std::move(**found);
  // The flag is true only when the PIN from the comments is what will be sent. Testing the
  // optional after the move above is sound, since moving its contents out leaves it engaged. A
  // refusal returns here, before the terminal gets anything.
  if (auto judged = judge(person, !*found && !person.comments().empty(), *credentials); !judged) return judged;
  std::vector<rv::User> users;
  users.push_back(std::move(user));
  return sendUsers(*session, std::move(users), deadline);
}

// Gathers and judges the credentials of all persons before the single send, so an error or refusal
// for one person ends the operation with no user sent.
Status SetUsers(const Rurove::model::Device& device, std::span<const Rurove::model::User> persons,
                std::span<const Rurove::model::UserAccount> accounts, const Judge& judge) {
  auto session = open(device, "SetUser");  // one operation to the terminal, as for one person
  if (!session) return std::unexpected(session.error());
  // The later of two accounts with one id counts.
  std::unordered_map<std::uint32_t, const Rurove::model::UserAccount*> byID;
  // The map stores pointers into the caller's span, which stays valid for the whole call. The key
  // is matched against the person's id below.
  for (const auto& a : accounts) byID[a.id()] = &a;
  auto ids = Rurivuruz::api::Identifications::NewStub(session->channel);
  std::vector<rv::User> users;
  users.reserve(persons.size());
  for (const auto& person : persons) {
    const auto a = byID.find(person.id());
    rv::User user = TerminalUser(person, a != byID.end() && a->second->admin_device() == Rurove::model::ADMINISTRATOR);
    auto found = credentialsOf(*ids, person, "SetUsers");
    if (!found) return std::unexpected(found.error());
    // A person without stored credentials goes out with that field unset, and the judge is not
    // asked about them.
    if (*found) {
      *user.mutable_credentials() = std::move(**found);
      if (auto judged = judge(person, false, *user.mutable_credentials()); !judged) return judged;
    }
    users.push_back(std::move(user));
  }
  return sendUsers(*session, std::move(users));
}

std::string DeviceName(const Rurove::model::Device& d) {
  return "device " + std::to_string(d.id()) + " \"" + d.name() + "\" (" + d.ip() + ":" + std::to_string(d.port()) + ")";
}

// Runs the operation on one device after another; a failure is logged and counted, and the loop
// goes on. With five devices, of which one is disabled, one is not on IP and one fails, the tally
// is two done and one failed.
DeviceTally ForEachIPDevice(datastore::Executor& db, std::string_view name,
                            const std::function<Status(const Rurove::model::Device&)>& operation) {
  DeviceTally tally;
  Rurove::model::Query query;
  query.set_limit(500000);
  auto devices = datastore::GetDevices(db, query);
  if (!devices) {
    config::log.Error(std::string(name), ": cannot read the devices: ", devices.error().text);
    return tally;
  }
  // Set only after the query succeeded, which tells an unreadable device table from one with no
  // matching devices; the counts are zero in both cases.
  tally.read = true;
  for (const auto& device : devices->data) {
    if (device.disabled() || device.connection() != Rurove::model::CONNECTION_IP) continue;
    if (auto done = operation(device); !done) {
      config::log.Error(std::string(name), " on device ", device.id(), " (", device.code(), ", ", device.ip(), ":",
                        device.port(), "): ", done.error().text());
      ++tally.failed;
    } else {
      ++tally.done;
    }
  }
  return tally;
}

// The summary is written even when the devices could not be read, then with both counts at zero,
// so callers should go by the returned value.
bool SetTimeAll(datastore::Executor& db) {
  const DeviceTally tally = ForEachIPDevice(db, "SetTime", SetTime);
  config::Summary("set the time on " + config::Counted(tally.done, "terminal") + ", " + std::to_string(tally.failed) +
                  " failed");
  return tally.ok();
}

}  // namespace rurivuruz
