// Operations on one terminal through the biometric identity service.
//
// Each dials a connection of its own (Connect), turns the device into its terminal address
// (SetDevice), makes its calls one after the other and drops the connection on every path.
// A device the service cannot drive fails with "could not set device in <operation>: driver
// <name> not supported" before any call is made. A failed call answers the service's status
// unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurivuruz/model/user.pb.h"
#include "Rurivuruz/model/workcode.pb.h"
#include "pkg/rurivuruz/conn.h"

namespace Rurove::model {
class Device;
class User;
class UserAccount;
class Workcode;
}  // namespace Rurove::model

namespace datastore {
class Executor;
}

namespace rurivuruz {

// Success: the terminal answered.
Status IsAlive(const Rurove::model::Device& device);

// The fingerprint or card the terminal read, or nullopt when the answer holds none.
Result<std::optional<Rurivuruz::model::Fingerprint>> Capture(const Rurove::model::Device& device);
Result<std::optional<Rurivuruz::model::Tag>> CaptureCard(const Rurove::model::Device& device);

Status SetTime(const Rurove::model::Device& device);

// Only the work codes marked in_device go to the terminal, as number and name; the list may
// end up empty, and is sent all the same.
Status SetWorkcodes(const Rurove::model::Device& device, std::span<const Rurove::model::Workcode> workcodes);

// What of a person's credentials goes to a terminal: each enrolment hands the judge what it would
// send (`pin`: the PIN of the person's comments, the service holding none) and sends what the
// judge leaves; a failure fails the operation before the terminal is written.
using Judge = std::function<Status(const Rurove::model::User& person, bool pin, Rurivuruz::model::Credentials& sent)>;

// Enrols one person (account may be null). The person's comments are the PIN, unless the
// person's identification at the service has credentials, which are sent in their place.
// A person the service has no identification for is sent with the PIN alone; any other
// failure of that lookup fails the operation and writes nothing, so that a passing outage
// never wipes the person's fingerprints and cards from the terminal. Either goes as `judge`
// leaves it. Its calls end by `deadline` when that comes before their own.
Status SetUser(const Rurove::model::Device& device, const Rurove::model::User& person,
               const Rurove::model::UserAccount* account, const Judge& judge,
               std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

// Enrols the persons in one terminal call, each with the credentials of the identification
// (none when the service has no identification for the person) as `judge` leaves them; accounts
// are matched by id. A lookup that fails otherwise fails the whole operation before the terminal
// is written.
Status SetUsers(const Rurove::model::Device& device, std::span<const Rurove::model::User> persons,
                std::span<const Rurove::model::UserAccount> accounts, const Judge& judge);

// The terminal user of a person, as both enrolments build it before the identification lookup.
// `administrator`: the terminal's administrator level is granted.
Rurivuruz::model::User TerminalUser(const Rurove::model::User& person, bool administrator);

// A device as failure lines name it: device <id> "<name>" (<ip>:<port>).
std::string DeviceName(const Rurove::model::Device& device);

// What ForEachIPDevice did: the devices the operation succeeded and failed on.
struct DeviceTally {
  std::size_t done = 0;
  std::size_t failed = 0;
  bool read = false;  // the devices could be read

  bool ok() const { return read && failed == 0; }
};

// Runs `operation` on every enabled device connected by IP, in the store's order (one page of
// at most 500,000). A device that fails is logged at Error, naming the device (id, code,
// address) and the operation (`name`), and the next one follows.
DeviceTally ForEachIPDevice(datastore::Executor& db, std::string_view name,
                            const std::function<Status(const Rurove::model::Device&)>& operation);

// The `terminal time` command: SetTime on every enabled IP device, then the line "set the time
// on <n> terminal(s), <n> failed" on the console. False when the devices could not be read or
// any device failed.
bool SetTimeAll(datastore::Executor& db);

}  // namespace rurivuruz
