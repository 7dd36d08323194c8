/*
 * Both marshalers write replies through model::AppendJson and differ there only in the options
 * they hold. They part on the way in: JSONPb passes the body to model::ReadRestBody, while FORMPb
 * splits it into pairs and then sets fields from them.
 */
#include "pkg/server/runtime/marshal.h"

#include "model/json_reader.h"
#include "pkg/server/runtime/params.h"

namespace runtime {

result::Kept<void, std::string> JSONPb::Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                                std::string& out) const {
  return model::AppendJson(out, msg, wire_tail, options_);
}

result::Kept<void, std::string> JSONPb::Decode(std::string_view body, google::protobuf::Message& target) const {
  return model::ReadRestBody(body, target);
}

result::Kept<void, std::string> FORMPb::Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                                std::string& out) const {
  return model::AppendJson(out, msg, wire_tail, options_);
}

result::Kept<void, std::string> FORMPb::Decode(std::string_view body, google::protobuf::Message& target) const {
  auto values = ParseQuery(body);
  // A body that does not parse returns here, before target is touched.
  if (!values) return std::unexpected(values.error());
  // No field counts as already bound here, whereas the mux passes those its path filled.
  return PopulateQueryParameters(target, *values, {});
}

result::Kept<void, std::string> FORMPb::Unmarshal(std::string_view, google::protobuf::Message&) const { return {}; }

}  // namespace runtime
