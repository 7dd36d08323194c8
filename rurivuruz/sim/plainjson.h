// The plain JSON form of the service's records, used where a record goes into a file of our
// own (the state dump here; the enrolment file of the migration later): field names as
// declared, zero values left out, enumerations as numbers, bytes as standard base64, maps as
// objects, timestamps as {"seconds","nanos"}. It is the product's record form.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace sim {

// Throws Failure (INTERNAL) when the record cannot be written, as a timestamp out of range.
std::string PlainJson(const google::protobuf::Message& msg);

}  // namespace sim
