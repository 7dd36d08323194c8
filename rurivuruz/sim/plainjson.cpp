/*
 * Writes a protobuf message as JSON with the model writer's record settings, and turns a writer's
 * error into an internal Failure.
 */
#include "rurivuruz/sim/plainjson.h"

#include "model/json_writer.h"
#include "rurivuruz/sim/failure.h"

namespace sim {

std::string PlainJson(const google::protobuf::Message& msg) {
  auto text = ::model::WriteJson(msg, ::model::kRecordJson);
  if (!text) throw Failure(Code::kInternal, "cannot write JSON: " + text.error());
  return *text;
}

}  // namespace sim
