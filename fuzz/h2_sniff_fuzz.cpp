// The first-request sniff of an HTTP/2 connection on any bytes, and the filter that drops the
// client's acknowledgement of the early SETTINGS frame, which must pass the same bytes however
// the stream is cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/server/h2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size for the cut stream; the rest is the client's bytes.
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)server::SniffFirstRequest(stream);

  server::EarlySettingsAck whole;
  const std::string once = whole.Filter(stream);
  server::EarlySettingsAck cut;
  std::string pieces;
  for (std::size_t at = 0; at < stream.size(); at += step) pieces += cut.Filter(stream.substr(at, step));
  if (pieces != once || cut.Done() != whole.Done()) std::abort();
  return 0;
}
