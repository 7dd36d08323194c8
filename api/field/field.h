// The contact-field services: the label catalogue and the five kinds of contact data kept for
// people (addresses, e-mails, events, identity cards, phones), each a row of the record frame.
//
// Labels are one catalogue for everybody. The other five belong to their owner and follow the
// user service's reach: a caller that may read every user group sees every field; any other
// sees only the fields of identities within its groups (and none when it may read no group).
// Get and update of a field outside answer NOT_FOUND with the service's text, a delete of one
// answers success and deletes nothing, and a create or update naming an owner outside answers
// NOT_FOUND "User not found" and stores nothing. Create, update and delete answer the empty
// message: a new field's id is learnt by listing its owner's fields.
#pragma once

#include <memory>

#include "Rurove/model/fieldaddress.pb.h"
#include "Rurove/model/fieldemail.pb.h"
#include "Rurove/model/fieldevent.pb.h"
#include "Rurove/model/fieldidcard.pb.h"
#include "Rurove/model/fieldlabel.pb.h"
#include "Rurove/model/fieldphone.pb.h"
#include "api/record/record.h"

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::field {

record::Row<Rurove::model::FieldLabel> Labels();
record::Row<Rurove::model::FieldAddress> Addresses();
record::Row<Rurove::model::FieldEmail> Emails();
record::Row<Rurove::model::FieldEvent> Events();
record::Row<Rurove::model::FieldIDCard> IDCards();
record::Row<Rurove::model::FieldPhone> Phones();

// The six services, in the order above.
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::field
