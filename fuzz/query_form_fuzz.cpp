// The query and form readers on any bytes: the text parsed as a query string (or a form body)
// and filled into a message with every kind of field, as the REST gateway does; and, for an
// input with a line break, the first line as a path variable's field path and the rest as
// its value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/every.pb.h"
#include "pkg/server/runtime/marshal.h"
#include "pkg/server/runtime/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto values = runtime::ParseQuery(text)) {
    fuzzing::Every msg;
    (void)runtime::PopulateQueryParameters(msg, *values, {});
    fuzzing::Every bound;
    (void)runtime::PopulateQueryParameters(bound, *values, {{"child"}, {"by_name"}});
  }
  fuzzing::Every form;
  (void)runtime::FORMPb().Decode(text, form);
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    fuzzing::Every path;
    (void)runtime::SetPathParameter(path, text.substr(0, nl), text.substr(nl + 1));
  }
  return 0;
}
