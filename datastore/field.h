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
// The services' creates and updates answer nothing (a caller that needs the new id lists the
// owner's fields), and an update replaces every column of the row of the given id, whatever id
// the message carries. Deletes are hard, and a missing id succeeds.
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
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// A failed write reads "cannot create field <kind>: ...".

// Labels: search on `name` and the digits of `description`.
const Family& FieldLabelFamily();
// Addresses: search on `street`, `city`, `state` and `country`.
const Family& FieldAddressFamily();
// E-mails: search on `email`.
const Family& FieldEmailFamily();
// Events: search on `event`, kept in whole seconds (UTC); an event without a date is stored as
// the Unix epoch, and one outside the years 1 to 9999 is refused. A failed delete reads "cannot
// delete field even <id>: ...".
const Family& FieldEventFamily();
// Identity cards: search on `id_card`.
const Family& FieldIDCardFamily();
// Phones: search on `phone` and `extension`.
const Family& FieldPhoneFamily();

}  // namespace datastore
