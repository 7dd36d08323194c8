// Contact fields: the labels (named kinds of contact field) and the five kinds of value kept for
// a person: addresses, e-mails, dated events, identity cards and phones, one table each.
//
// A value names its owner (`object_type`, `object_id`) and its label (`field_label_id`) by
// number only; the store checks neither, applies no label's `regex`, computes no
// `email_cannonical` and keeps any number of `as_default` fields per owner. Lists have no
// filter of their own: the fields of one person are those a caller filters on `object_type`
// and `object_id`. None of these records carries creation or update times.
//
// The lists of the five owner-bearing kinds take a scope (see QueryParams::scope) that may name
// the owner's memberships, `identity_group_map` and `identity_group` (an owner that is not an
// identity, `object_type` 1, has none); a field comes once whatever its owner's groups. Their
// own columns are named bare or qualified ("id", "field__phone.id").
//
// Creates and updates answer success or an error only: the new id is not read back (a caller
// that needs it lists the owner's fields), and an update replaces every column of the row of
// the given id, whatever id the message carries. Deletes are hard, and a missing id succeeds.
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/fieldaddress.pb.h"
#include "Rurove/model/fieldemail.pb.h"
#include "Rurove/model/fieldevent.pb.h"
#include "Rurove/model/fieldidcard.pb.h"
#include "Rurove/model/fieldlabel.pb.h"
#include "Rurove/model/fieldphone.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"

namespace datastore {

const Family& FieldLabelFamily();
const Family& FieldAddressFamily();
const Family& FieldEmailFamily();
const Family& FieldEventFamily();
const Family& FieldIDCardFamily();
const Family& FieldPhoneFamily();

// --- Labels: search on `name` and the digits of `description` ---

Result<Page<Rurove::model::FieldLabel>> GetFieldLabels(Executor& db, const Rurove::model::Query& query,
                                                       std::size_t max_bytes = kAnyReplySize);
// NoRows inside "cannot get field label row: ..." when there is no such id.
Result<Rurove::model::FieldLabel> GetFieldLabel(Executor& db, std::uint32_t id);
// Without id a new row, with id an update of that row (NoRows inside "cannot update field
// label <id>: ..."); a failed write: "cannot create field label: ...".
Status CreateOrUpdateFieldLabel(Executor& db, const Rurove::model::FieldLabel& label, std::optional<std::uint32_t> id);
Status SetFieldLabel(Executor& db, const Rurove::model::FieldLabel& label);
Status UpdateFieldLabel(Executor& db, const Rurove::model::FieldLabel& label, std::uint32_t id);
Status DeleteFieldLabel(Executor& db, std::uint32_t id);

// --- Addresses: search on `street`, `city`, `state` and `country` ---

Result<Page<Rurove::model::FieldAddress>> GetFieldAddresses(Executor& db, const Rurove::model::Query& query,
                                                            const Scope& scope = std::nullopt,
                                                            std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::FieldAddress> GetFieldAddress(Executor& db, std::uint32_t id);
Status CreateOrUpdateFieldAddress(Executor& db, const Rurove::model::FieldAddress& address,
                                  std::optional<std::uint32_t> id);
Status SetFieldAddress(Executor& db, const Rurove::model::FieldAddress& address);
Status UpdateFieldAddress(Executor& db, const Rurove::model::FieldAddress& address, std::uint32_t id);
Status DeleteFieldAddress(Executor& db, std::uint32_t id);

// --- E-mails: search on `email` ---

Result<Page<Rurove::model::FieldEmail>> GetFieldEmails(Executor& db, const Rurove::model::Query& query,
                                                       const Scope& scope = std::nullopt,
                                                       std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::FieldEmail> GetFieldEmail(Executor& db, std::uint32_t id);
Status CreateOrUpdateFieldEmail(Executor& db, const Rurove::model::FieldEmail& email, std::optional<std::uint32_t> id);
Status SetFieldEmail(Executor& db, const Rurove::model::FieldEmail& email);
Status UpdateFieldEmail(Executor& db, const Rurove::model::FieldEmail& email, std::uint32_t id);
Status DeleteFieldEmail(Executor& db, std::uint32_t id);

// --- Events: search on `event` ---
//
// `event` is kept in whole seconds (UTC); an event without a date is stored as the Unix epoch,
// and one outside the years 1 to 9999 is refused.

Result<Page<Rurove::model::FieldEvent>> GetFieldEvents(Executor& db, const Rurove::model::Query& query,
                                                       const Scope& scope = std::nullopt,
                                                       std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::FieldEvent> GetFieldEvent(Executor& db, std::uint32_t id);
Status CreateOrUpdateFieldEvent(Executor& db, const Rurove::model::FieldEvent& event, std::optional<std::uint32_t> id);
Status SetFieldEvent(Executor& db, const Rurove::model::FieldEvent& event);
Status UpdateFieldEvent(Executor& db, const Rurove::model::FieldEvent& event, std::uint32_t id);
// A failure reads "cannot delete field even <id>: ...".
Status DeleteFieldEvent(Executor& db, std::uint32_t id);

// --- Identity cards: search on `id_card` ---

Result<Page<Rurove::model::FieldIDCard>> GetFieldIDCards(Executor& db, const Rurove::model::Query& query,
                                                         const Scope& scope = std::nullopt,
                                                         std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::FieldIDCard> GetFieldIDCard(Executor& db, std::uint32_t id);
Status CreateOrUpdateFieldIDCard(Executor& db, const Rurove::model::FieldIDCard& card, std::optional<std::uint32_t> id);
Status SetFieldIDCard(Executor& db, const Rurove::model::FieldIDCard& card);
Status UpdateFieldIDCard(Executor& db, const Rurove::model::FieldIDCard& card, std::uint32_t id);
Status DeleteFieldIDCard(Executor& db, std::uint32_t id);

// --- Phones: search on `phone` and `extension` ---

Result<Page<Rurove::model::FieldPhone>> GetFieldPhones(Executor& db, const Rurove::model::Query& query,
                                                       const Scope& scope = std::nullopt,
                                                       std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::FieldPhone> GetFieldPhone(Executor& db, std::uint32_t id);
Status CreateOrUpdateFieldPhone(Executor& db, const Rurove::model::FieldPhone& phone, std::optional<std::uint32_t> id);
Status SetFieldPhone(Executor& db, const Rurove::model::FieldPhone& phone);
Status UpdateFieldPhone(Executor& db, const Rurove::model::FieldPhone& phone, std::uint32_t id);
Status DeleteFieldPhone(Executor& db, std::uint32_t id);

}  // namespace datastore
