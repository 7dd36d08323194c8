// Terminals (devices) and the groups they are filed in (device groups, a tree by `pid`). A
// device group belongs together with the user group of the same code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Device groups. A group whose parent row exists carries it in `parent` (no grandparent);
// otherwise `parent` is absent and `parent_id` keeps the stored pid (0 for NULL). On update the
// message's id becomes the id written. A `parent_id` of 0 is stored as NULL; the parent is not
// checked. A delete is refused by the database while devices are filed in the group.
const Family& DeviceGroupFamily();
// The device family of a dialect: the online flag is computed in its SQL.
const Family& DeviceFamily(Dialect dialect);

// --- Device groups ---

// The id of the group whose code equals `code`. NoRows inside "cannot get device group row:
// ..." when no group has it.
Result<std::uint32_t> GetDeviceGroupIDByCode(Executor& db, std::string_view code);

// --- Devices ---

// `online` is computed by the database at every read: true while `last_connection` lies less
// than 7200 s in the past (or in the future), false from 7200 s on and when never connected;
// `group` carries the group's id, code and name, and is absent for a device without one.
Result<Page<Rurove::model::Device>> GetDevices(Executor& db, const Rurove::model::Query& query,
                                               const Scope& scope = std::nullopt,
                                               std::size_t max_bytes = kAnyReplySize);
// GetDevices as the wire form of the reply that carries them (ListWire), answering the total.
Result<std::int32_t> GetDevicesWire(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                    std::size_t max_bytes, int field, std::string& out);
// GetDevices record by record (EachRecord): the total, then each device to `visit` as it is read.
Status EachDevice(Executor& db, const Rurove::model::Query& query, const Scope& scope, std::int32_t& total,
                  const std::function<Status(Rurove::model::Device&)>& visit);
// NoRows inside "cannot get device row: ..." when there is no such id.
Result<Rurove::model::Device> GetDevice(Executor& db, std::uint32_t id);

// The id of the device of that code; nullopt when no device has it.
Result<std::optional<std::uint32_t>> GetDeviceIDByCode(Executor& db, std::string_view code);
// Without id a new row, with id an update of that row (NoRows inside "cannot update device
// <id>: ..."). Stamps created_at and updated_at (an update keeps the stored created_at);
// `group_id` 0 is stored as NULL; `last_connection` is written as sent, in whole seconds
// (absent: NULL, so an update without it leaves the device offline); `deleted_at` is always
// written NULL. An update keeps the stored serial number and leaves the message's id as
// given; `online` and `group` are ignored.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::Device> CreateOrUpdateDevice(Executor& db, Rurove::model::Device d,
                                                   std::optional<std::uint32_t> id,
                                                   const Rurove::model::Device* stored = nullptr);
// A missing id succeeds.
Status DeleteDevice(Executor& db, std::uint32_t id);
// Locks the device's row until the transaction ends (LockRecord); answers whether it is there.
Result<bool> LockDevice(Executor& tx, std::uint32_t id);
// Sets last_connection to now (UTC). A missing id succeeds.
Status UpdateDeviceLastConnection(Executor& db, std::uint32_t id);

}  // namespace datastore
