// Writes the API description of the REST routes the server offers, for the web boxes:
//
//   rurove_openapi <descriptor set> <header.json> <out.json> [<header.json> <out.json> ...]
//
// The descriptor set is protoc's --descriptor_set_out of the API schema files with their imports
// and source info (the comments become titles and descriptions). Each header template gets the
// same routes. An output is rewritten only when its text changes, so the boxes are packed again
// only when the description does.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/offered.h"
#include "datastore/families.h"
#include "pkg/openapi/openapi.h"

namespace {

bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool writeIfChanged(const std::string& path, const std::string& text) {
  std::string old;
  if (slurp(path, old) && old == text) return true;
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      std::string("usage: ") + argv[0] + " <descriptor set> <header.json> <out.json> [<header.json> <out.json> ...]\n";
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << usage;
    return 0;
  }
  if (argc < 4 || argc % 2 != 0) {
    std::cerr << usage;
    return 2;
  }
  std::string bytes;
  if (!slurp(argv[1], bytes)) {
    std::cerr << argv[0] << ": cannot read the descriptor set " << argv[1] << "\n";
    return 1;
  }
  auto loaded = openapi::LoadServices(bytes, api::kOfferedServices);
  if (!loaded) {
    std::cerr << argv[0] << ": " << argv[1] << ": " << loaded.error() << "\n";
    return 1;
  }
  // The integers the store keeps in narrower columns than their types carry the columns' bounds.
  std::vector<openapi::Bound> bounds;
  for (const datastore::FieldRange& r : datastore::StoredRanges())
    bounds.push_back({.field = std::string(r.field->full_name()), .minimum = r.min, .maximum = r.max});
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string header_text;
    if (!slurp(argv[i], header_text)) {
      std::cerr << argv[0] << ": cannot read " << argv[i] << "\n";
      return 1;
    }
    auto header = nlohmann::json::parse(header_text, nullptr, false);
    if (header.is_discarded()) {
      std::cerr << argv[0] << ": " << argv[i] << " is not JSON\n";
      return 1;
    }
    const openapi::Options options{.read_only = api::kReadOnlyFields,
                                   .stamps = api::kStampFields,
                                   .required = api::kRequiredFields,
                                   .public_methods = api::kPublicMethods,
                                   .withheld = api::kWithheldValues,
                                   .bounds = bounds,
                                   .every_row_at_limit_zero = api::kEveryRowAtLimitZero,
                                   .error_type = api::kErrorType};
    auto doc = openapi::Describe(loaded->services, std::move(header), options);
    if (!doc) {
      std::cerr << argv[0] << ": " << argv[i] << ": " << doc.error() << "\n";
      return 1;
    }
    if (!writeIfChanged(argv[i + 1], doc->dump(2) + "\n")) {
      std::cerr << argv[0] << ": cannot write " << argv[i + 1] << "\n";
      return 1;
    }
  }
  return 0;
}
