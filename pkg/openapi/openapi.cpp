/*
 * Turns protobuf service descriptors into a Swagger 2.0 description in JSON: HTTP rules become
 * paths, messages and enums become definitions, and comments and documentation options become
 * texts. LoadServices builds the descriptors and picks the services; Describe hands them to a
 * Builder, on top of a header document whose own routes, tags and definitions win. The Builder
 * first describes the operations with placeholder references that hold a type's address, then
 * names the types, and then writes the paths and definitions with the names filled in. The
 * descriptors must stay alive until Describe returns.
 */
#include "pkg/openapi/openapi.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "google/api/annotations.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

namespace openapi {

namespace pb = google::protobuf;
namespace oa = grpc::gateway::protoc_gen_openapiv2::options;
using nlohmann::json;

namespace {

// Run checks the references that start with this; a reference of another form is left as it
// stands.
constexpr std::string_view kDefinitions = "#/definitions/";

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Empty or blank input ends here, so the search from the back below is sure to find a character.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The leading comment of a descriptor, one space after "//" removed from each line.
template <class D>
std::string commentOf(const D* d) {
  pb::SourceLocation loc;
  // A descriptor built without source information has no location, and so no comment.
  if (!d->GetSourceLocation(&loc)) return {};
  std::string out;
  std::string_view rest = loc.leading_comments;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Deeper indentation survives, as in a sample or a list, except on the first line, which the
    // final trim strips.
    if (line.starts_with(' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // A bare "//" line becomes an empty line here, so two newlines meet, and applyComment takes
    // that pair as the end of the first paragraph.
    out.append(line).push_back('\n');
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return trim(out);
}

// A comment's first paragraph becomes the title (or summary) and the rest the description; a
// title ending in "." reads as prose, so for schemas such a comment is all description.
void applyComment(json& target, const std::string& comment, const char* title_key, bool title_is_schema) {
  // Without a comment the target keeps the texts it has.
  if (comment.empty()) return;
  const auto split = comment.find("\n\n");
  const std::string first = trim(comment.substr(0, split));
  const std::string rest = split == std::string::npos ? std::string() : trim(comment.substr(split + 2));
  // For a schema, "User name", a blank line and "Shown in lists." give a title and a description,
  // while "The user's name." is all description. An operation has title_is_schema false, so its
  // first paragraph becomes the summary even when it ends in a period.
  if (!title_is_schema || (!first.empty() && first.back() != '.')) {
    if (!first.empty()) target[title_key] = first;
    if (!rest.empty()) target["description"] = rest;
    return;
  }
  target["description"] = comment;
}

// The summary of an operation that has none of its own: the method's name, and the first
// sentence of its description when it has one ("GetVersion: Answers the build's version.").
std::string fallbackSummary(const std::string& method, const json& op) {
  // A comment would have given the summary already, so a description found here comes from the
  // operation's options.
  if (!op.contains("description")) return method;
  const std::string description = op["description"];
  // With neither a period nor a newline the search gives npos, and the whole description is taken.
  std::string sentence = trim(description.substr(0, description.find_first_of(".\n")));
  if (sentence.empty()) return method;
  // A sentence that opens with the method's name stands alone, so the name is not written twice.
  if (sentence.starts_with(method)) return sentence;
  return method + ": " + sentence;
}

// Both members point at string literals, so a Scalar can be copied freely and owns nothing.
struct Scalar {
  const char* type;
  const char* format;  // empty: none
};

// Maps a field's wire type to its JSON form, whatever the field's label. An unsigned 32-bit value
// takes the format int64 because 4294967295 does not fit in int32. The default case serves plain
// strings; fieldValueSchema takes enums and messages out before it asks.
Scalar scalarOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE: return {"number", "double"};
    case pb::FieldDescriptor::TYPE_FLOAT: return {"number", "float"};
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return {"string", "int64"};
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_FIXED64: return {"string", "uint64"};
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return {"integer", "int32"};
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32: return {"integer", "int64"};
    case pb::FieldDescriptor::TYPE_BOOL: return {"boolean", ""};
    case pb::FieldDescriptor::TYPE_BYTES: return {"string", "byte"};
    default: return {"string", ""};
  }
}

// The 32-bit integers carry their bounds: a client's types and sample values stay in range. (The
// only "integer" of format "int64" is the unsigned 32-bit one; 64-bit integers travel as text.)
json scalarSchema(Scalar s);

// A number sent without a value reads as 0, so its default is 0 (and a sample of it takes that,
// not a bound).
json withZeroDefault(json schema) {
  // Strings and booleans pass through unchanged. The schema came by value, so a shared one is not
  // altered. A path variable is required, so pathParameter does without this step.
  if (schema["type"] == "integer" || schema["type"] == "number") schema["default"] = 0;
  return schema;
}

// Types "integer" and "int32" give the bounds -2147483648 and 2147483647; "integer" and "int64"
// give 0 and 4294967295. Other types get no bounds, and an empty format is left out.
json scalarSchema(Scalar s) {
  json out = {{"type", s.type}};
  if (*s.format != '\0') out["format"] = s.format;
  if (out["type"] == "integer") {
    const bool is_signed = out["format"] == "int32";
    // The bounds are held in 64 bits, since the unsigned maximum is beyond a signed 32-bit
    // integer.
    out["minimum"] = is_signed ? std::int64_t{INT32_MIN} : std::int64_t{0};
    out["maximum"] = is_signed ? std::int64_t{INT32_MAX} : std::int64_t{UINT32_MAX};
  }
  return out;
}

// The well-known messages the JSON mapping writes as plain values; null for any other.
const json* wellKnown(const pb::Descriptor* m) {
  // Built at the first call and kept for the whole run, so the pointers returned stay valid;
  // callers copy the schema before they add to it. The number wrappers get no zero default,
  // because a wrapper that is absent reads as null and not as 0.
  static const std::map<std::string, json, std::less<>> kKnown = {
      {"google.protobuf.Timestamp", {{"type", "string"}, {"format", "date-time"}}},
      {"google.protobuf.Duration", {{"type", "string"}}},
      {"google.protobuf.FieldMask", {{"type", "string"}}},
      {"google.protobuf.Empty", {{"type", "object"}}},
      {"google.protobuf.Struct", {{"type", "object"}, {"additionalProperties", json::object()}}},
      {"google.protobuf.Value", json::object()},
      {"google.protobuf.ListValue", {{"type", "array"}, {"items", json::object()}}},
      {"google.protobuf.Any",
       {{"type", "object"},
        {"properties", {{"@type", {{"type", "string"}}}}},
        {"additionalProperties", json::object()}}},
      {"google.protobuf.DoubleValue", {{"type", "number"}, {"format", "double"}}},
      {"google.protobuf.FloatValue", {{"type", "number"}, {"format", "float"}}},
      {"google.protobuf.Int64Value", {{"type", "string"}, {"format", "int64"}}},
      {"google.protobuf.UInt64Value", {{"type", "string"}, {"format", "uint64"}}},
      {"google.protobuf.Int32Value", scalarSchema({"integer", "int32"})},
      {"google.protobuf.UInt32Value", scalarSchema({"integer", "int64"})},
      {"google.protobuf.BoolValue", {{"type", "boolean"}}},
      {"google.protobuf.StringValue", {{"type", "string"}}},
      {"google.protobuf.BytesValue", {{"type", "string"}, {"format", "byte"}}},
  };
  auto it = kKnown.find(m->full_name());
  return it == kKnown.end() ? nullptr : &it->second;
}

// Lists the names in declaration order, which definitionOf relies on for the default. A withheld
// value is matched by its full name, and protobuf scopes that beside the enum, not inside it:
// value OPEN of shop.State is shop.OPEN. Matches go into used, so that Run can report entries that
// met nothing.
std::vector<std::string> enumNames(const pb::EnumDescriptor* e, const std::set<std::string, std::less<>>& withheld,
                                   std::set<std::string, std::less<>>& used) {
  std::vector<std::string> names;
  for (int i = 0; i < e->value_count(); ++i) {
    if (auto it = withheld.find(e->value(i)->full_name()); it != withheld.end()) {
      used.insert(*it);
      continue;
    }
    names.push_back(e->value(i)->name());
  }
  return names;
}

// An option's default text as a value of the schema's type ("50" for an integer is 50); text
// that does not read as that type stays text.
json typedValue(const json& schema, const std::string& text) {
  // A schema that is a reference has no type, so its default stays text.
  const std::string type = schema.contains("type") && schema["type"].is_string() ? schema["type"] : "";
  if (type == "integer" || type == "number" || type == "boolean") {
    // With exceptions off, unreadable text gives a discarded value, which fails the three tests
    // below and falls through to the text.
    json value = json::parse(text, nullptr, false);
    // "1.5" parses as a number but not as an integer, so an integer schema keeps it as text.
    if (type == "integer" && value.is_number_integer()) return value;
    if (type == "number" && value.is_number()) return value;
    if (type == "boolean" && value.is_boolean()) return value;
  }
  return text;
}

// A documented default. A field without a value reads as its zero value, whatever the
// documentation says: a default other than that is what a client may send, so it is shown as
// an example (`example_key`), never as what the server does without one.
void applyDefault(json& target, const std::string& text, const char* example_key) {
  // For an integer, "0" becomes default 0, while "50" becomes an example of 50.
  json value = typedValue(target, text);
  // An enum's first name counts as its zero. That test needs the names in the schema itself, as a
  // query parameter has them; a reference to an enum has none.
  const bool zero = value == json(0) || value == json(false) || value == json("") ||
                    (target.contains("enum") && !target["enum"].empty() && value == target["enum"][0]);
  target[zero ? "default" : example_key] = std::move(value);
}

// The documentation options of a field or a message schema, over what the comments gave.
void applyJsonSchema(json& target, const oa::JSONSchema& s) {
  // An option left empty does not touch what the comment gave.
  if (!s.title().empty()) target["title"] = s.title();
  if (!s.description().empty()) target["description"] = s.description();
  if (!s.default_().empty()) applyDefault(target, s.default_(), "example");
  // This comes after the default, so an explicit example replaces one that applyDefault wrote.
  // Text that parses as JSON is stored as that value, so 5 becomes a number; other text is stored
  // as a string.
  if (!s.example().empty())
    target["example"] =
        json::parse(s.example(), nullptr, false).is_discarded() ? json(s.example()) : json::parse(s.example());
  if (s.read_only()) target["readOnly"] = true;
  if (!s.format().empty()) target["format"] = s.format();
  if (!s.pattern().empty()) target["pattern"] = s.pattern();
  // The list replaces a required list already in the schema; the two are not merged.
  if (s.required_size() > 0) target["required"] = std::vector<std::string>(s.required().begin(), s.required().end());
}

// One HTTP binding of a method.
struct Binding {
  std::string verb;  // lower case
  std::string path;  // the rule's template
  // Empty means no body, so the fields left over go to the query. "*" means the whole request is
  // the body. Otherwise it is the path of the request field that is the body.
  std::string body;
};

// The main rule comes first and the additional ones follow in their order; describeBinding builds
// operation ids from that position. A method without an HTTP option gives an empty list and so no
// path.
std::vector<Binding> bindingsOf(const pb::MethodDescriptor* m) {
  std::vector<Binding> out;
  if (!m->options().HasExtension(google::api::http)) return out;
  const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
  // Reads the one rule it is given; bindings nested inside an additional binding are not followed.
  auto add = [&out](const google::api::HttpRule& r) {
    Binding b;
    switch (r.pattern_case()) {
      case google::api::HttpRule::kGet: b = {"get", r.get(), r.body()}; break;
      case google::api::HttpRule::kPut: b = {"put", r.put(), r.body()}; break;
      case google::api::HttpRule::kPost: b = {"post", r.post(), r.body()}; break;
      case google::api::HttpRule::kDelete: b = {"delete", r.delete_(), r.body()}; break;
      case google::api::HttpRule::kPatch: b = {"patch", r.patch(), r.body()}; break;
      case google::api::HttpRule::kCustom:
        b = {r.custom().kind(), r.custom().path(), r.body()};
        // Verbs are keys of a path item and are written in lower case, so a custom kind HEAD
        // becomes head. The cast is needed because tolower is undefined for negative char values.
        for (char& c : b.verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        break;
      // A rule without a pattern adds no binding, but its additional bindings are still read.
      default: return;
    }
    out.push_back(std::move(b));
  };
  add(rule);
  for (const auto& extra : rule.additional_bindings()) add(extra);
  return out;
}

// "/v1/{name=shelves/*}/books:list" -> "/v1/{name}/books:list", and the variables' field paths.
std::string swaggerPath(const std::string& tmpl, std::vector<std::string>& variables) {
  // Text outside braces is copied, and variables are appended in the order of the template, so
  // pathParameter later yields the parameters in that order.
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '{') {
      out.push_back(tmpl[i]);
      continue;
    }
    const auto close = tmpl.find('}', i);
    if (close == std::string::npos) {
      // A brace that is not closed names no variable: the rest of the template is copied as it
      // stands.
      out.append(tmpl, i);
      break;
    }
    std::string var = tmpl.substr(i + 1, close - i - 1);
    if (auto eq = var.find('='); eq != std::string::npos) var.resize(eq);
    variables.push_back(var);
    out += "{" + var + "}";
    // Continues from the closing brace; the loop's own step then moves past it.
    i = close;
  }
  return out;
}

// The field a dotted path of .proto names reaches from `m`, or null.
const pb::FieldDescriptor* fieldAt(const pb::Descriptor* m, std::string_view path) {
  // For "user.id" the first round finds user and moves into its message type, and the second finds
  // id there and returns it. A scalar in the middle of the path has no message type, so the loop
  // ends and the answer is null.
  const pb::FieldDescriptor* f = nullptr;
  while (m != nullptr) {
    const auto dot = path.find('.');
    f = m->FindFieldByName(std::string(path.substr(0, dot)));
    if (f == nullptr || dot == std::string_view::npos) return f;
    m = f->message_type();
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

// Holds the state of one description. Types are kept as plain addresses of their descriptors,
// which the pool owns. An instance serves for one Run, since Run moves the document out and the
// sets of names already seen are not reset.
class Builder {
 public:
  Builder(json header, const Options& options)
      : doc_(std::move(header)),
        read_only_(options.read_only.begin(), options.read_only.end()),
        stamps_(options.stamps.begin(), options.stamps.end()),
        required_(options.required.begin(), options.required.end()),
        public_(options.public_methods.begin(), options.public_methods.end()),
        withheld_(options.withheld.begin(), options.withheld.end()),
        every_row_(options.every_row_at_limit_zero.begin(), options.every_row_at_limit_zero.end()),
        bounds_(options.bounds.begin(), options.bounds.end()),
        error_type_(options.error_type) {}

  // The order of the steps matters: operations are described first because they bring in the
  // types, names are chosen once the types are known, and references can be resolved only after
  // that. An error ends the run without a document.
  std::expected<json, std::string> Run(std::span<const pb::ServiceDescriptor* const> services) {
    if (!doc_.is_object()) return std::unexpected("the header is not a JSON object");
    for (const char* key : {"paths", "definitions"})
      if (!doc_.contains(key)) doc_[key] = json::object();
    if (!doc_.contains("tags")) doc_["tags"] = json::array();
    // The header's routes count as taken, so describeBinding drops a generated operation with the
    // same path and verb.
    for (const auto& [path, item] : doc_["paths"].items())
      for (const auto& [verb, op] : item.items()) taken_.insert(path + " " + verb);
    for (const auto& tag : doc_["tags"])
      if (tag.contains("name")) tag_names_.insert(tag["name"].get<std::string>());
    // Ids in the header are reserved too, so a generated id that meets one gets a number.
    for (const auto& op : collectOperationIds(doc_["paths"])) operation_ids_.insert(op);

    if (!error_type_.empty()) {
      // The error type is looked up in the pool of the first service, so without a service there
      // is nowhere to look.
      if (services.empty()) return std::unexpected("no service to find the error type " + error_type_ + " in");
      error_ = services.front()->file()->pool()->FindMessageTypeByName(error_type_);
      if (error_ == nullptr) return std::unexpected("the error type " + error_type_ + " is not described");
    }
    for (const pb::ServiceDescriptor* service : services) describeService(service);
    // A type's name depends on whether other types would get the same one, so no name can be fixed
    // until all operations are described.
    nameTypes();
    for (auto& [path, verb, op] : operations_) doc_["paths"][path][verb] = resolve(std::move(op));
    // definitionOf calls refTo, which appends to types_ when it meets a new type, and an append
    // would invalidate this loop. nameTypes has already followed the fields and listed the types
    // they lead to.
    for (const void* type : types_) {
      const std::string& name = names_.at(type);
      // A definition that the header gives under the same name stands.
      if (doc_["definitions"].contains(name)) continue;
      doc_["definitions"][name] = resolve(definitionOf(type));
    }
    // The nullable twins: the definition as it stands (the header's own too), null admitted.
    for (const void* type : nullable_) {
      // This loop comes after the definitions because describing their fields is what adds most
      // entries to nullable_.
      const std::string twin = nullableName(type);
      if (doc_["definitions"].contains(twin))
        return std::unexpected("the definition " + twin + " meets the nullable twin of " + names_.at(type));
      // The definition is copied with its references already resolved, so the twin needs no
      // further pass.
      json definition = doc_["definitions"][names_.at(type)];
      definition["x-nullable"] = true;
      doc_["definitions"][twin] = std::move(definition);
    }
    // A name that matches no described field would leave its example as it was, unnoticed.
    for (const std::string& field : read_only_)
      if (!read_only_used_.contains(field))
        return std::unexpected("the read-only field " + field + " is not described");
    // These checks come last because the used sets fill while operations, fields and enums are
    // being described.
    for (const std::string& field : required_)
      if (!required_used_.contains(field)) return std::unexpected("the required field " + field + " is not described");
    for (const std::string& method : public_)
      if (!public_used_.contains(method)) return std::unexpected("the public method " + method + " is not described");
    for (const std::string& value : withheld_)
      if (!withheld_used_.contains(value)) return std::unexpected("the withheld value " + value + " is not described");
    for (const std::string& method : every_row_)
      if (!every_row_used_.contains(method))
        return std::unexpected("the method " + method + " has no limit parameter described");
    // Catches a reference that nothing defines, such as one from the header or from an option that
    // names an unknown type.
    for (const auto& ref : collectRefs(doc_)) {
      if (!ref.starts_with(kDefinitions)) continue;
      if (!doc_["definitions"].contains(ref.substr(kDefinitions.size())))
        return std::unexpected("the description refers to " + ref + ", which nothing defines");
    }
    // A member is not moved out by a plain return, so the move saves a copy of the whole document.
    return std::move(doc_);
  }

 private:
  // A reference to a type's definition, resolved to its name once every type is known.
  json refTo(const pb::EnumDescriptor* type) {
    // types_ holds untyped pointers, and this set is what tells an enum from a message. It must be
    // filled before closeTypes or definitionOf casts the pointer back.
    enums_.insert(type);
    return refTo(static_cast<const void*>(type));
  }
  json refTo(const pb::Descriptor* type) { return refTo(static_cast<const void*>(type)); }
  // The placeholder of a reference to the nullable twin of a message's definition.
  std::string nullableRefTo(const pb::Descriptor* type) {
    // The twin is a copy of the message's own definition, so that definition has to be listed as
    // well.
    refTo(type);
    if (nullable_seen_.insert(type).second) nullable_.push_back(type);
    // Returns the bare text and not an object, because fieldSchema puts it into a $ref that is
    // already there.
    return "@nullable:" + std::to_string(reinterpret_cast<std::uintptr_t>(type));
  }
  json refTo(const void* type) {
    // The first reference lists the type for a definition and queues it for closeTypes; later ones
    // just give the placeholder again.
    if (!seen_.contains(type)) {
      seen_.insert(type);
      types_.push_back(type);
      pending_.push_back(type);
    }
    // The address is written in decimal, and resolve reads it back to look up the name.
    return {{"$ref", "@type:" + std::to_string(reinterpret_cast<std::uintptr_t>(type))}};
  }

  // The schema of a single value, with the field's label ignored: it serves for a list's item and
  // a map's value as well as for a plain field.
  json fieldValueSchema(const pb::FieldDescriptor* f) {
    if (f->type() == pb::FieldDescriptor::TYPE_ENUM) return refTo(f->enum_type());
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE || f->type() == pb::FieldDescriptor::TYPE_GROUP) {
      // Returns a copy, since fieldSchema adds titles and marks to what it gets.
      if (const json* known = wellKnown(f->message_type())) return *known;
      return refTo(f->message_type());
    }
    return withZeroDefault(scalarSchema(scalarOf(f)));
  }

  // Builds the schema in layers, and the later ones win: first the type, then the comment, then
  // the field's options, then the read-only names, bounds and stamps given by the caller. The null
  // mark and the wrapping of references come last because they depend on which keys the layers
  // left.
  json fieldSchema(const pb::FieldDescriptor* f) {
    json schema;
    // Protobuf reports a map field as repeated too, so the map test has to come first.
    if (f->is_map()) {
      schema = {{"type", "object"}, {"additionalProperties", fieldValueSchema(f->message_type()->map_value())}};
    } else if (f->is_repeated()) {
      schema = {{"type", "array"}, {"items", fieldValueSchema(f)}};
    } else if (f->message_type() != nullptr && f->message_type() == f->containing_type()) {
      schema = sameKind(f->message_type());
    } else {
      schema = fieldValueSchema(f);
    }
    applyComment(schema, commentOf(f), "title", true);
    if (f->options().HasExtension(oa::openapiv2_field))
      applyJsonSchema(schema, f->options().GetExtension(oa::openapiv2_field));
    // Matching is by the field's full name, and the match is recorded for the check at the end of
    // Run.
    if (auto named = read_only_.find(f->full_name()); named != read_only_.end()) {
      schema["readOnly"] = true;
      read_only_used_.insert(*named);
    }
    if (auto b =
            std::find_if(bounds_.begin(), bounds_.end(), [&](const Bound& e) { return e.field == f->full_name(); });
        b != bounds_.end()) {
      // For a list the bounds belong to the items. They replace the ones the integer type brought,
      // such as -2147483648 for an int32.
      json& value = f->is_repeated() ? schema["items"] : schema;
      value["minimum"] = b->minimum;
      value["maximum"] = b->maximum;
    }
    // Stamps are matched by JSON name, so one entry covers the field in whichever message it
    // appears.
    if (stamps_.contains(f->json_name())) schema["readOnly"] = true;
    // The JSON form writes a message field that holds nothing as null. Validators read the mark
    // only beside a type, and a composition admits null only where each of its parts does: a
    // reference names the definition's nullable twin instead, which only such fields use, so a
    // list's item or an answer stays non-null for typed clients. A schema of no type admits
    // null already.
    if (!f->is_repeated() && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      // The placeholder to the plain definition is swapped for the one to its twin; other keys
      // beside it stay.
      if (schema.contains("$ref")) {
        schema["$ref"] = nullableRefTo(f->message_type());
      } else if (schema.contains("type")) {
        schema["x-nullable"] = true;
      }
    }
    // JSON Reference ignores whatever stands beside "$ref": the marks go beside a composition.
    if (schema.contains("$ref") && schema.size() > 1) {
      // A reference X beside a title T becomes the title T beside an allOf that holds just the
      // reference X. A reference that stands alone is left plain.
      json ref = {{"$ref", schema["$ref"]}};
      schema.erase("$ref");
      schema["allOf"] = json::array({std::move(ref)});
    }
    return schema;
  }

  // A message's field of its own kind (a tree node's parent), one level of its fields deep:
  // validators lose a nullable reference to the definition that holds it, and the level below
  // is an object or null, whatever it holds.
  json sameKind(const pb::Descriptor* m) {
    // For a Node with a parent Node, the parent's fields are written out, and the parent inside it
    // comes here and ends as a bare object. Without this the calls between fieldSchema and
    // sameKind would not end. One flag is enough, because fields of other message types become
    // references and are not written out.
    if (inlining_) return {{"type", "object"}};
    inlining_ = true;
    json properties = json::object();
    for (int i = 0; i < m->field_count(); ++i) properties[m->field(i)->json_name()] = fieldSchema(m->field(i));
    // Cleared before returning, so that the next field of its own kind is written out again.
    inlining_ = false;
    return {{"type", "object"}, {"properties", std::move(properties)}};
  }

  // The enums_ test comes before the cast, since the pointer alone does not tell what it points
  // at.
  json definitionOf(const void* type) {
    if (enums_.contains(type)) {
      const auto* e = static_cast<const pb::EnumDescriptor*>(type);
      const auto names = enumNames(e, withheld_, withheld_used_);
      json schema = {{"type", "string"}, {"enum", names}};
      // The first name left after withholding is the default. When all values are withheld the
      // list is empty and there is no default.
      if (!names.empty()) schema["default"] = names.front();
      applyComment(schema, commentOf(e), "title", true);
      return schema;
    }
    const auto* m = static_cast<const pb::Descriptor*>(type);
    json schema = {{"type", "object"}};
    json properties = json::object();
    json required = json::array();
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      properties[f->json_name()] = fieldSchema(f);
      // The caller names the field by its full protobuf name, while the schema lists it by its
      // JSON name, the key used in properties.
      if (auto named = required_.find(f->full_name()); named != required_.end()) {
        required.push_back(f->json_name());
        required_used_.insert(*named);
      }
    }
    if (!properties.empty()) schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    applyComment(schema, commentOf(m), "title", true);
    if (m->options().HasExtension(oa::openapiv2_schema)) {
      const oa::Schema& s = m->options().GetExtension(oa::openapiv2_schema);
      // Options come after the comment and the field loop, so their title, description and
      // required list replace those set above.
      applyJsonSchema(schema, s.json_schema());
      // This example is kept as text and replaces one that the nested schema gave.
      if (!s.example().empty()) schema["example"] = s.example();
    }
    return schema;
  }

  // The query parameters of `m`'s leaf fields under `prefix`, skipping the bound paths.
  void queryParameters(const pb::Descriptor* m, const std::string& proto_prefix, const std::string& json_prefix,
                       const std::set<std::string>& bound, std::set<const pb::Descriptor*>& open, json& out) {
    if (open.contains(m)) return;  // a message that holds itself: one level is enough
    // Holds the messages between the request and this point, not all those visited.
    open.insert(m);
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      // Two paths are carried along: for user_id inside filter they are filter.user_id, compared
      // with the bound paths, and filter.userId, which the client sends.
      const std::string proto_path = proto_prefix + f->name();
      const std::string json_path = json_prefix + f->json_name();
      // A bound message field is skipped with all that lies under it.
      if (bound.contains(proto_path) || f->is_map()) continue;
      json param = {{"name", json_path}, {"in", "query"}, {"required", false}};
      json item;
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        const json* known = wellKnown(f->message_type());
        // A single message is flattened into its own fields; a repeated one gets no query
        // parameter.
        if (known == nullptr) {
          if (!f->is_repeated())
            queryParameters(f->message_type(), proto_path + ".", json_path + ".", bound, open, out);
          continue;
        }
        // Leaves out the well-known types without a plain text form, such as Struct, Any and
        // ListValue. A Timestamp passes as a string.
        if (!known->contains("type") || (*known)["type"] == "object" || (*known)["type"] == "array") continue;
        item = *known;
      } else if (f->type() == pb::FieldDescriptor::TYPE_ENUM) {
        // A query parameter in Swagger 2.0 has no schema to hold a reference, so the names are
        // written in place.
        item = {{"type", "string"}, {"enum", enumNames(f->enum_type(), withheld_, withheld_used_)}};
      } else {
        item = withZeroDefault(scalarSchema(scalarOf(f)));
      }
      if (f->is_repeated()) {
        param["type"] = "array";
        param["items"] = std::move(item);
        // The parameter is repeated for each value, as in ids=1&ids=2.
        param["collectionFormat"] = "multi";
      } else {
        param.update(item);
      }
      applyComment(param, commentOf(f), "title", true);
      if (param.contains("title")) {
        // Parameters have no title: it joins the description.
        std::string text = param["title"];
        if (param.contains("description")) text += "\n\n" + param["description"].get<std::string>();
        param["description"] = text;
        param.erase("title");
      }
      if (f->options().HasExtension(oa::openapiv2_field)) {
        const auto& s = f->options().GetExtension(oa::openapiv2_field);
        // The option replaces the text joined from the comment above.
        if (!s.description().empty()) param["description"] = s.description();
        // Swagger 2.0 parameters have no example; tools read this extension instead.
        if (!s.default_().empty()) applyDefault(param, s.default_(), "x-example");
      }
      out.push_back(std::move(param));
    }
    // Taken off again on the way out, so a message used by two sibling fields is expanded under
    // both.
    open.erase(m);
  }

  json pathParameter(const pb::Descriptor* request, const std::string& var) {
    // The name is the protobuf path of the variable, as swaggerPath leaves it between the braces.
    // The two must match, which is why the JSON name is not used here.
    json param = {{"name", var}, {"in", "path"}, {"required", true}};
    const pb::FieldDescriptor* f = fieldAt(request, var);
    // A variable that reaches no field, or reaches a message, is described as a plain string.
    if (f == nullptr || f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      param["type"] = "string";
    } else if (f->type() == pb::FieldDescriptor::TYPE_ENUM) {
      param["type"] = "string";
      param["enum"] = enumNames(f->enum_type(), withheld_, withheld_used_);
    } else {
      param.update(scalarSchema(scalarOf(f)));
    }
    // Worked out while the type is still that of a single value; the list form below needs it as
    // text.
    param["x-example"] = pathExample(param);
    if (f != nullptr && f->is_repeated()) {
      // For a repeated field the type, format, enum and bounds move into the items, and the keys
      // that belong to the parameter itself are removed there. The values travel in one segment,
      // separated by commas, as in 1,2.
      json items = param;
      for (const char* key : {"name", "in", "required", "x-example"}) items.erase(key);
      param = {{"name", var},      {"in", "path"},
               {"required", true}, {"type", "array"},
               {"items", items},   {"collectionFormat", "csv"},
               {"minItems", 1},    {"x-example", exampleText(param["x-example"])}};
    }
    return param;
  }

  // A string is returned without the quotes that dump would add; 1 becomes "1" and true becomes
  // "true".
  static std::string exampleText(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // What a client fills in for a path variable: the first record (number or key 1), or the
  // first value of an enumeration other than its "unknown" zero.
  static json pathExample(const json& param) {
    if (param.contains("enum")) {
      const json& values = param["enum"];
      // UNKNOWN and OPEN give OPEN; a single name gives itself; an empty list gives an empty
      // string.
      return values.size() > 1 ? values[1] : values.empty() ? json("") : values[0];
    }
    // A 64-bit id has type string in this mapping, so it gets the text "1" below, not the number.
    if (param["type"] == "integer") return 1;
    if (param["type"] == "boolean") return true;
    return "1";
  }

  // `before` is what the code answered until this option: a schema naming no type of any file
  // (a package the messages do not have) keeps the one it had, the reply the method sends.
  json responseOf(const oa::Response& r, const json& before = json()) {
    // Starts from the description alone; a response option without a schema yields an answer
    // without one. current_file_ must be set by then, since its pool resolves the type names.
    json out = {{"description", r.description()}};
    if (r.has_schema()) {
      const oa::JSONSchema& s = r.schema().json_schema();
      // A type's full name, with or without the leading dot; anything else is a reference as it stands.
      const pb::DescriptorPool* pool = current_file_->pool();
      const std::string name = s.ref().starts_with('.') ? s.ref().substr(1) : s.ref();
      // A leading dot marks a type name even if the pool does not know it. Without the dot the
      // name must be found in the pool; a reference such as "#/definitions/Error" is not, and so
      // stays as it is.
      const bool type_name = s.ref().starts_with('.') || pool->FindMessageTypeByName(name) != nullptr ||
                             pool->FindEnumTypeByName(name) != nullptr;
      if (type_name) {
        if (const auto* m = pool->FindMessageTypeByName(name)) {
          const json* known = wellKnown(m);
          out["schema"] = known != nullptr ? *known : refTo(m);
        } else if (const auto* e = pool->FindEnumTypeByName(name)) {
          out["schema"] = refTo(e);
        } else if (before.is_object() && before.contains("schema")) {
          out["schema"] = before["schema"];
        } else {
          // Nothing defines this name unless the header does, so the reference check at the end of
          // Run stops with an error that shows it.
          out["schema"] = {{"$ref", std::string(kDefinitions) + name}};  // reported as undefined
        }
      } else if (!s.ref().empty()) {
        out["schema"] = {{"$ref", s.ref()}};
      }
    }
    return out;
  }

  // "UserCompanyCategories" -> "user company categories".
  static std::string words(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      // A space goes in where a capital follows a character that is not one, so a run of capitals
      // stays together: HTTPServer becomes "httpserver".
      if (std::isupper(c) && i > 0 && !std::isupper(static_cast<unsigned char>(name[i - 1]))) out.push_back(' ');
      out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
  }

  // The error answers an operation can give, each with the error body: every call can be
  // malformed (400), refused for its size (429) or fail (500); a call that needs credentials can
  // lack them (401) or the right (403); a call that names a record, in its path or its body,
  // can name none (404). Texts and schemas the options give stand.
  void addErrorAnswers(json& responses, bool is_public, bool names_a_record) {
    static const std::pair<const char*, const char*> kAnswers[] = {
        {"400", "Bad Request: the request cannot be read or its values are refused."},
        {"401", "Unauthorized: no valid bearer token."},
        {"403", "Forbidden: the caller lacks the right."},
        {"404", "Not Found: no such record."},
        {"429", "Too Many Requests: the request is larger than the server takes."},
        {"500", "Internal Server Error."},
    };
    for (const auto& [code, text] : kAnswers) {
      const std::string_view c = code;
      if (is_public && (c == "401" || c == "403")) continue;
      // A 404 that the options gave is still completed with a text and a schema, even for a call
      // that names no record.
      if (!names_a_record && c == "404" && !responses.contains(code)) continue;
      json& answer = responses[code];
      if (!answer.contains("description")) answer["description"] = text;
      // The caller makes sure that error_ is set; a null pointer here would be listed as a type to
      // define.
      if (!answer.contains("schema")) answer["schema"] = refTo(error_);
    }
  }

  // If User_Get is taken the next tries are User_Get2 and User_Get3. The id chosen is reserved at
  // once.
  std::string uniqueOperationId(std::string id) {
    std::string candidate = id;
    for (int n = 2; operation_ids_.contains(candidate); ++n) candidate = id + std::to_string(n);
    operation_ids_.insert(candidate);
    return candidate;
  }

  void describeService(const pb::ServiceDescriptor* service) {
    // responseOf finds types through this file's pool, so it is set before any method is
    // described.
    current_file_ = service->file();
    // A tag that the header already has keeps its own description. Otherwise the tag option wins
    // over the service's comment, and a generated sentence stands in when both are empty.
    if (!tag_names_.contains(service->name())) {
      json tag = {{"name", service->name()}};
      std::string description = commentOf(service);
      if (service->options().HasExtension(oa::openapiv2_tag)) {
        const oa::Tag& t = service->options().GetExtension(oa::openapiv2_tag);
        if (!t.description().empty()) description = t.description();
      }
      if (description.empty()) description = "Operations related to " + words(service->name()) + ".";
      tag["description"] = description;
      doc_["tags"].push_back(std::move(tag));
      tag_names_.insert(service->name());
    }
    const oa::Swagger* file_doc = service->file()->options().HasExtension(oa::openapiv2_swagger)
                                      ? &service->file()->options().GetExtension(oa::openapiv2_swagger)
                                      : nullptr;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      const auto bindings = bindingsOf(method);
      // A method without HTTP bindings passes through without adding a path.
      for (std::size_t b = 0; b < bindings.size(); ++b) describeBinding(method, bindings[b], b, file_doc);
    }
  }

  void describeBinding(const pb::MethodDescriptor* method, const Binding& binding, std::size_t index,
                       const oa::Swagger* file_doc) {
    // Builds the whole operation before it checks whether the route is free. The parts are
    // answers, parameters, caller's rules and then options, and several later steps change what
    // earlier ones wrote.
    const oa::Operation* options = method->options().HasExtension(oa::openapiv2_operation)
                                       ? &method->options().GetExtension(oa::openapiv2_operation)
                                       : nullptr;
    json op = json::object();
    applyComment(op, commentOf(method), "summary", false);
    if (options != nullptr) {
      // The options' texts replace those from the comment, so the fallback summary below is used
      // when neither gave one.
      if (!options->summary().empty()) op["summary"] = options->summary();
      if (!options->description().empty()) op["description"] = options->description();
    }
    if (!op.contains("summary")) op["summary"] = fallbackSummary(method->name(), op);
    std::string id = options != nullptr && !options->operation_id().empty()
                         ? options->operation_id()
                         : method->service()->name() + "_" + method->name();
    // The second binding of User_Get becomes User_Get2, and the same holds for an id set by
    // option.
    if (index > 0) id += std::to_string(index + 1);

    json responses = json::object();
    const pb::Descriptor* reply = method->output_type();
    const json* known_reply = wellKnown(reply);
    // The reply message is the answer unless a response option replaces it below.
    responses["200"] = {{"description", "A successful response."},
                        {"schema", known_reply != nullptr ? *known_reply : refTo(reply)}};
    if (file_doc != nullptr)
      for (const auto& [code, r] : file_doc->responses()) responses[code] = responseOf(r);
    // The method's answers follow the file's and replace them whole. The earlier answer is passed
    // along so that its schema can be kept when the option names an unknown type.
    if (options != nullptr)
      for (const auto& [code, r] : options->responses()) responses[code] = responseOf(r, responses[code]);

    json parameters = json::array();
    std::vector<std::string> variables;
    const std::string path = swaggerPath(binding.path, variables);
    const pb::Descriptor* request = method->input_type();
    // Collects protobuf paths that already have a place in the request, so that they are not
    // offered again in the query.
    std::set<std::string> bound(variables.begin(), variables.end());
    for (const auto& var : variables) parameters.push_back(pathParameter(request, var));
    // With "*" the whole request is the body, and no query parameters are made.
    if (binding.body == "*") {
      const json* known = wellKnown(request);
      parameters.push_back(
          {{"name", "body"}, {"in", "body"}, {"required", true}, {"schema", known ? *known : refTo(request)}});
    } else {
      if (!binding.body.empty()) {
        if (const pb::FieldDescriptor* f = fieldAt(request, binding.body)) {
          // The body itself is the message, never null: the reference alone.
          const bool message = f->message_type() != nullptr && !f->is_repeated();
          parameters.push_back({{"name", f->name()},
                                {"in", "body"},
                                {"required", true},
                                {"schema", message ? fieldValueSchema(f) : fieldSchema(f)}});
        }
        // The body field and what lies under it stay out of the query. With an empty body name,
        // the fields that no path variable took all go there.
        bound.insert(binding.body);
      }
      std::set<const pb::Descriptor*> open;
      queryParameters(request, "", "", bound, open, parameters);
    }

    // The form the caller's lists use, such as /shop.Orders/GetOrder.
    const std::string full_method = "/" + method->service()->full_name() + "/" + method->name();
    if (every_row_.contains(full_method)) {
      for (json& p : parameters) {
        if (p["name"] != "limit" || p["in"] != "query") continue;
        p["description"] =
            "How many rows to answer from start. 0, or none, answers every row; the total counts every row.";
        p.erase("x-example");
        // Recorded only once a limit parameter is found, so Run refuses an entry whose method has
        // none.
        every_row_used_.insert(full_method);
      }
    }
    const auto is_public = public_.find(full_method);
    // Recorded before the return below, so a public method whose route the header writes itself
    // still counts as described.
    if (is_public != public_.end()) public_used_.insert(*is_public);
    // A path variable or a body counts as naming a record, which brings in the 404 answer.
    if (error_ != nullptr)
      addErrorAnswers(responses, is_public != public_.end(), !variables.empty() || !binding.body.empty());

    // Only now is the route known to be new: the types it names are still defined, since the
    // header's own form of a route may refer to them.
    if (taken_.contains(path + " " + binding.verb)) return;
    taken_.insert(path + " " + binding.verb);
    // The id is reserved after the route check, so a dropped operation does not use one up.
    op["operationId"] = uniqueOperationId(id);
    op["responses"] = std::move(responses);
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    std::vector<std::string> tags;
    if (options != nullptr) tags.assign(options->tags().begin(), options->tags().end());
    if (tags.empty()) tags.push_back(method->service()->name());
    op["tags"] = tags;
    if (method->options().deprecated() || (options != nullptr && options->deprecated())) op["deprecated"] = true;
    if (options != nullptr) {
      if (options->consumes_size() > 0)
        op["consumes"] = std::vector<std::string>(options->consumes().begin(), options->consumes().end());
      if (options->produces_size() > 0)
        op["produces"] = std::vector<std::string>(options->produces().begin(), options->produces().end());
      // An operation whose requirements are all empty ends with an empty list, which in Swagger
      // lifts the document's general security for it. A filled one maps the scheme's name to its
      // scopes.
      if (options->security_size() > 0) {
        json security = json::array();
        for (const auto& requirement : options->security()) {
          if (requirement.security_requirement().empty()) continue;  // "{}": no credentials
          json entry = json::object();
          for (const auto& [scheme, value] : requirement.security_requirement())
            entry[scheme] = std::vector<std::string>(value.scope().begin(), value.scope().end());
          security.push_back(std::move(entry));
        }
        op["security"] = std::move(security);
      }
    }
    // The caller's list of public methods wins over security set in the options.
    if (is_public != public_.end()) op["security"] = json::array();
    operations_.push_back({path, binding.verb, std::move(op)});
  }

  // The definitions of every referenced type, and the types they reference in turn.
  void closeTypes() {
    // Works through the queue until no new type turns up. refTo queues a type once, so messages
    // that refer to each other do not keep this going.
    while (!pending_.empty()) {
      const void* type = pending_.back();
      pending_.pop_back();
      if (enums_.contains(type)) continue;
      const auto* m = static_cast<const pb::Descriptor*>(type);
      for (int i = 0; i < m->field_count(); ++i) {
        const pb::FieldDescriptor* f = m->field(i);
        // A map's entry message is passed over and gets no definition; the type of its values is
        // followed instead.
        if (f->is_map()) f = f->message_type()->map_value();
        if (f->type() == pb::FieldDescriptor::TYPE_ENUM) {
          refTo(f->enum_type());
        } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && wellKnown(f->message_type()) == nullptr) {
          refTo(f->message_type());
        }
      }
    }
  }

  // Definition names: the last package component and the type's names within its file
  // ("menusGetMenusResponse", "modelUser"); types whose names meet take more of their package.
  void nameTypes() {
    closeTypes();
    std::map<const void*, std::pair<std::vector<std::string>, std::string>> parts;  // package parts, local name
    for (const void* type : types_) {
      std::string full, package;
      if (enums_.contains(type)) {
        const auto* e = static_cast<const pb::EnumDescriptor*>(type);
        full = e->full_name();
        package = e->file()->package();
      } else {
        const auto* m = static_cast<const pb::Descriptor*>(type);
        full = m->full_name();
        package = m->file()->package();
      }
      // Nested names are joined: Outer.Inner in package shop.api has the full name
      // shop.api.Outer.Inner and the local name OuterInner.
      std::string local = package.empty() ? full : full.substr(package.size() + 1);
      std::erase(local, '.');
      std::vector<std::string> components;
      // Splits shop.api into shop and api. An empty package gives no components, and such a type
      // has its local name alone.
      for (std::size_t start = 0; !package.empty();) {
        auto dot = package.find('.', start);
        components.push_back(package.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      parts[type] = {components, local};
    }
    // Puts the last components of the package before the local name: for User in shop.model, depth
    // 1 gives modelUser and depth 2 gives shopmodelUser. The min keeps the unsigned subtraction
    // from wrapping.
    auto nameWith = [&](const void* type, std::size_t depth) {
      const auto& [components, local] = parts.at(type);
      std::string name;
      for (std::size_t i = components.size() - std::min(depth, components.size()); i < components.size(); ++i)
        name += components[i];
      return name + local;
    };
    std::map<const void*, std::size_t> depth;
    for (const void* type : types_) depth[type] = 1;
    // User in a.model and in b.model both start as modelUser, so both go to depth 2 and become
    // amodelUser and bmodelUser. Longer names can meet others in turn, so the names are grouped
    // again after a change. Depth just grows and stops at the number of components, so the loop
    // ends.
    for (bool changed = true; changed;) {
      changed = false;
      std::map<std::string, std::vector<const void*>> by_name;
      for (const void* type : types_) by_name[nameWith(type, depth[type])].push_back(type);
      for (auto& [name, same] : by_name) {
        if (same.size() < 2) continue;
        for (const void* type : same) {
          if (depth[type] < parts.at(type).first.size()) {
            ++depth[type];
            changed = true;
          }
        }
      }
    }
    for (const void* type : types_) names_[type] = nameWith(type, depth[type]);
  }

  std::string nullableName(const void* type) const { return names_.at(type) + "Nullable"; }

  // Replaces the placeholder references with definition paths.
  json resolve(json value) {
    // Walks objects and arrays to any depth; references that are not placeholders stay as they
    // are. names_ must be filled first, since a lookup of an unnamed type throws.
    if (value.is_object()) {
      for (auto& [key, item] : value.items()) {
        if (key == "$ref" && item.is_string()) {
          // A copy, because item is overwritten while the address is still read from the text.
          const std::string ref = item;
          if (ref.starts_with("@type:")) {
            const void* type = reinterpret_cast<const void*>(std::stoull(ref.substr(6)));
            item = std::string(kDefinitions) + names_.at(type);
          } else if (ref.starts_with("@nullable:")) {
            // The prefix "@nullable:" is 10 characters long and "@type:" is 6; the digits start
            // right after.
            const void* type = reinterpret_cast<const void*>(std::stoull(ref.substr(10)));
            item = std::string(kDefinitions) + nullableName(type);
          }
        } else {
          item = resolve(std::move(item));
        }
      }
    } else if (value.is_array()) {
      for (auto& item : value) item = resolve(std::move(item));
    }
    return value;
  }

  // Gathers the references at any depth, in document order and with duplicates.
  static std::vector<std::string> collectRefs(const json& value) {
    std::vector<std::string> out;
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (key == "$ref" && item.is_string()) {
          out.push_back(item);
        } else {
          auto inner = collectRefs(item);
          out.insert(out.end(), inner.begin(), inner.end());
        }
      }
    } else if (value.is_array()) {
      for (const auto& item : value) {
        auto inner = collectRefs(item);
        out.insert(out.end(), inner.begin(), inner.end());
      }
    }
    return out;
  }

  static std::vector<std::string> collectOperationIds(const json& paths) {
    std::vector<std::string> out;
    // Entries of a path that are not objects, such as a list of shared parameters, carry no id and
    // are passed over.
    for (const auto& [path, item] : paths.items())
      for (const auto& [verb, op] : item.items())
        if (op.is_object() && op.contains("operationId")) out.push_back(op["operationId"]);
    return out;
  }

  // An operation waits here with its placeholders until the types have names.
  struct Operation {
    std::string path, verb;
    json op;
  };

  // Starts as the header, and is added to until Run hands it over.
  json doc_;
  const pb::FileDescriptor* current_file_ = nullptr;
  // Path and verb joined by a space, as in "/v1/users get".
  std::set<std::string> taken_;
  std::set<std::string> tag_names_;
  std::set<std::string> operation_ids_;
  std::vector<Operation> operations_;
  std::vector<const void*> types_;  // in order of first reference
  // Types whose fields closeTypes has still to follow.
  std::vector<const void*> pending_;
  std::set<const void*> seen_;
  std::set<const void*> enums_;
  std::vector<const void*> nullable_;  // the messages whose nullable twin is referred to, in order
  std::set<const void*> nullable_seen_;
  // Filled by nameTypes; before that a lookup throws.
  std::map<const void*, std::string> names_;
  // This set and others below have a used partner that collects the entries that matched, and Run
  // reports the rest as errors.
  std::set<std::string, std::less<>> read_only_;
  std::set<std::string, std::less<>> read_only_used_;
  std::set<std::string, std::less<>> stamps_;
  std::set<std::string, std::less<>> required_;
  std::set<std::string, std::less<>> required_used_;
  std::set<std::string, std::less<>> public_;
  std::set<std::string, std::less<>> public_used_;
  std::set<std::string, std::less<>> withheld_;
  std::set<std::string, std::less<>> withheld_used_;
  std::set<std::string, std::less<>> every_row_;
  std::set<std::string, std::less<>> every_row_used_;
  std::vector<Bound> bounds_;
  std::string error_type_;
  // Null when no error type was asked for, and then no error answers are added.
  const pb::Descriptor* error_ = nullptr;
  bool inlining_ = false;  // within sameKind
};

}  // namespace

result::Kept<json, std::string> Describe(std::span<const pb::ServiceDescriptor* const> services, json header,
                                         const Options& options) {
  // A new Builder for each call, so no names or routes carry over from one description to the
  // next.
  return Builder(std::move(header), options).Run(services);
}

result::Kept<Services, std::string> LoadServices(std::string_view descriptor_set,
                                                 std::span<const std::string_view> patterns) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size())))
    return std::unexpected("not a descriptor set");
  // The pool is held by pointer, so the descriptors stay where they are when the result is moved,
  // and the service pointers beside it stay valid.
  Services out{std::make_unique<pb::DescriptorPool>(), {}};
  for (const auto& file : set.file()) {
    // A file can be built once its imports are in the pool, so the set has to list imports ahead
    // of the files that use them.
    const pb::FileDescriptor* built = out.pool->BuildFile(file);
    if (built == nullptr) return std::unexpected("cannot build " + file.name() + " (are its imports in the set?)");
    for (int i = 0; i < built->service_count(); ++i)
      if (Matches(patterns, built->service(i)->full_name())) out.services.push_back(built->service(i));
  }
  return out;
}

bool Matches(std::span<const std::string_view> patterns, std::string_view service) {
  for (std::string_view entry : patterns) {
    // "shop.*" is cut to "shop.", so it matches shop.Orders and shop.v1.Orders but not
    // shopping.Cart. Other entries must equal the full name, and an empty list matches nothing.
    if (entry.ends_with(".*") ? service.starts_with(entry.substr(0, entry.size() - 1)) : service == entry) return true;
  }
  return false;
}

}  // namespace openapi
