// The JSON readers on any bytes: a REST request body, the strict protobuf JSON reader and the
// record form, each into a message with every kind of field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/every.pb.h"
#include "model/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::Every msg;
  (void)model::ReadRestBody(text, msg);
  (void)model::ReadJson(text, msg);
  (void)model::ReadJson(text, msg, {.ignore_unknown_fields = true});
  (void)model::ReadRecordJson(text, msg);
  return 0;
}
