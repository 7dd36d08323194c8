// The OpenAPI 2.0 description of REST routes, made from the HTTP rules and documentation options
// of service descriptors, as the gateway serves them:
//
//   auto doc = openapi::Describe(services, header);   // header: swagger, info, basePath, ...
//
// Paths are the rules' templates (additional bindings included) with the path variables, the
// body and the query parameters the gateway reads; schemas are the messages in their REST form
// (lowerCamel names, enumerations by name, 64-bit integers as text, timestamps as date-time text).
// Comments of the descriptors (when the pool carries source info) give titles and descriptions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/result/result.h"

namespace openapi {

// The values a 32-bit integer field takes when the server holds it to less than its type does.
struct Bound {
  std::string field;  // full name, "pkg.Message.field"
  std::int64_t minimum = 0;
  std::uint64_t maximum = 0;
};

// What the descriptors alone do not tell: which fields the server sets or insists on, which
// routes need no login, which enumeration values it never accepts, and the body of its errors.
struct Options {
  // Fields (full names, "pkg.Message.field") that reads fill and writes ignore: read-only, so
  // that request examples leave them out.
  std::span<const std::string_view> read_only = {};
  // JSON names of the stamps the server sets wherever they appear ("createdAt"): read-only too.
  std::span<const std::string_view> stamps = {};
  // Fields (full names) the server refuses to go without: required in their message's schema.
  std::span<const std::string_view> required = {};
  // Methods (full names, "/pkg.Service/Method") that answer without credentials.
  std::span<const std::string_view> public_methods = {};
  // Enumeration values (full names, "pkg.VALUE") that no call accepts: left out of the lists.
  std::span<const std::string_view> withheld = {};
  // Fields whose bounds are narrower than their type's (what the server's store keeps): their
  // minimum and maximum. A field that nothing described holds is passed over, since the list is
  // the store's, of records that not every API serves.
  std::span<const Bound> bounds = {};
  // Methods (full names) whose request's `limit` of 0, or none, answers every row: their limit
  // parameter says so, in place of its field's text.
  std::span<const std::string_view> every_row_at_limit_zero = {};
  // The message (full name) of the error body; when set, every operation documents the error
  // answers it can give with that schema.
  std::string_view error_type = {};
};

// Describes `services` over `header`. The header's own paths, definitions and tags stand as they
// are: a route it already holds (same path and verb) is not generated again. Fails when the
// header is not an object, refers to a definition that nothing defines, or an option names a
// field, method, value or type that nothing described holds.
result::Kept<nlohmann::json, std::string> Describe(std::span<const google::protobuf::ServiceDescriptor* const> services,
                                                   nlohmann::json header, const Options& options = {});

// The services of a descriptor set (protoc's --descriptor_set_out with --include_imports, and
// --include_source_info for the comments) that match `patterns`, in the set's order, with the
// pool that holds them.
struct Services {
  std::unique_ptr<google::protobuf::DescriptorPool> pool;
  std::vector<const google::protobuf::ServiceDescriptor*> services;
};
result::Kept<Services, std::string> LoadServices(std::string_view descriptor_set,
                                                 std::span<const std::string_view> patterns);

// Whether `service` is one of `patterns`: full names, or "pkg.*" for every name under "pkg.".
bool Matches(std::span<const std::string_view> patterns, std::string_view service);

}  // namespace openapi
