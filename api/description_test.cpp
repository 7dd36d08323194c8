// The API description that the web boxes carry, against the methods the server registers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/authz.h"
#include "api/offered.h"
#include "api/services.h"
#include "datastore/families.h"
#include "google/api/annotations.pb.h"
#include "pkg/config/boxes.h"

namespace {

using nlohmann::json;

const char* const kEditions[] = {"velmor", "pelorin"};

json boxFile(const std::string& edition, const std::string& name) {
  auto text = config::GetWebBox(edition).Find(name);
  EXPECT_TRUE(text) << edition << "web/" << name;
  if (!text) return nullptr;
  json doc = json::parse(*text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << edition << "web/" << name;
  return doc;
}

// One binding of a registered method, as the description names it.
struct Route {
  std::string verb, path;  // "get", "/v1/users/{id}"
  std::string body;        // the rule's body: "", "*" or a field
  const google::protobuf::MethodDescriptor* method;
};

// Every binding of every registered method, read from the rules.
std::vector<Route> servedBindings() {
  server::Dispatcher dispatcher(server::Dispatcher::Options{});
  api::Register(dispatcher, {});
  std::vector<Route> routes;
  const std::regex pattern_variable(R"(\{([^}=]+)=[^}]*\})");
  auto add = [&](const google::api::HttpRule& rule, const google::protobuf::MethodDescriptor* method) {
    std::string verb, path;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "get", path = rule.get(); break;
      case google::api::HttpRule::kPut: verb = "put", path = rule.put(); break;
      case google::api::HttpRule::kPost: verb = "post", path = rule.post(); break;
      case google::api::HttpRule::kDelete: verb = "delete", path = rule.delete_(); break;
      case google::api::HttpRule::kPatch: verb = "patch", path = rule.patch(); break;
      default: ADD_FAILURE() << "a rule of no known verb: " << rule.DebugString(); return;
    }
    routes.push_back({verb, std::regex_replace(path, pattern_variable, "{$1}"), rule.body(), method});
  };
  for (const server::Method* method : dispatcher.Methods()) {
    if (!method->descriptor->options().HasExtension(google::api::http)) continue;
    const auto& rule = method->descriptor->options().GetExtension(google::api::http);
    add(rule, method->descriptor);
    for (const auto& extra : rule.additional_bindings()) add(extra, method->descriptor);
  }
  return routes;
}

// "get /v1/users/{id}" for every binding of every registered method.
std::set<std::string> servedRoutes() {
  std::set<std::string> routes;
  for (const Route& r : servedBindings()) routes.insert(r.verb + " " + r.path);
  return routes;
}

// Every text a reader of the API browser sees: summaries, titles and descriptions, anywhere.
void collectTexts(const json& value, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if ((key == "summary" || key == "title" || key == "description") && item.is_string())
        out.emplace_back(where + "/" + key, item.get<std::string>());
      else
        collectTexts(item, where + "/" + key, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collectTexts(value[i], where + "/" + std::to_string(i), out);
  }
}

class Description : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config::LoadBoxes()); }
};

TEST_F(Description, HoldsEveryServedRouteAndNoOther) {
  const std::set<std::string> served = servedRoutes();
  ASSERT_GT(served.size(), 60u);
  ASSERT_TRUE(served.contains("post /oauth/token"));
  for (const char* edition : kEditions) {
    for (const char* file : {"api/swagger.json", "api/swagger.docs.json"}) {
      const json doc = boxFile(edition, file);
      std::set<std::string> described;
      for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [verb, op] : item.items()) described.insert(verb + " " + path);
      for (const auto& route : served)
        EXPECT_TRUE(described.contains(route)) << edition << " " << file << ": " << route;
      for (const auto& route : described)
        EXPECT_TRUE(served.contains(route)) << edition << " " << file << " describes " << route << ", not served";
    }
  }
}

TEST_F(Description, LoginAndMenuRoutesInTheirDocumentedForm) {
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    EXPECT_EQ(doc["swagger"], "2.0");
    EXPECT_EQ(doc["basePath"], "/api");
    EXPECT_EQ(doc["securityDefinitions"]["oAuthPassword"],
              json::parse(R"({"type":"oauth2","flow":"password","tokenUrl":"oauth/token","scopes":{}})"));
    EXPECT_EQ(doc["security"], json::parse(R"([{"oAuthPassword":[]}])"));
    EXPECT_FALSE(doc.contains("host"));  // the page's own server

    const json& menus = doc["paths"]["/v1/menus"]["get"];
    EXPECT_EQ(menus["summary"], "GetMenus gives a list of all menus");
    EXPECT_EQ(menus["description"], "List all menus");
    EXPECT_EQ(menus["tags"], json::parse(R"(["Menus"])"));
    EXPECT_EQ(menus["operationId"], "Menus_GetMenus");
    EXPECT_EQ(menus["responses"]["200"], json::parse(R"({"description":"A successful response.",
                                                         "schema":{"$ref":"#/definitions/menusGetMenusResponse"}})"));
    const json& reply = doc["definitions"]["menusGetMenusResponse"]["properties"];
    EXPECT_EQ(reply["total"]["title"], "total is the total number of menus requested");
    EXPECT_EQ(reply["menus"]["title"], "menu is a list of menus");

    const json& login = doc["paths"]["/oauth/token"]["post"];
    EXPECT_EQ(login["summary"], "Athenticate user");
    EXPECT_EQ(login["consumes"], json::parse(R"(["application/x-www-form-urlencoded"])"));
    EXPECT_EQ(login["security"], json::array());
    ASSERT_EQ(login["parameters"].size(), 3u);
    for (const auto& p : login["parameters"]) {
      EXPECT_EQ(p["in"], "formData") << p.dump();
      EXPECT_EQ(p["required"], true) << p.dump();
    }
    EXPECT_EQ(login["parameters"][0]["name"], "grant_type");
    EXPECT_EQ(login["parameters"][0]["default"], "password");
    EXPECT_EQ(login["responses"]["500"]["schema"]["$ref"], "#/definitions/modelError");

    // A record route with its documentation options and the file's error answer.
    const json& users = doc["paths"]["/v1/users"]["get"];
    EXPECT_EQ(users["responses"]["200"]["description"], "Succesfull Operation");
    EXPECT_EQ(users["responses"]["500"]["description"], "Internal Server Error");

    // The reports' options name their replies under a package that is not the messages' own;
    // the description points at the replies themselves.
    for (const char* report : {"presents", "summaries"}) {
      const json& ok = doc["paths"][std::string("/v1/reports/") + report]["get"]["responses"]["200"];
      EXPECT_EQ(ok["description"], "Succesfull Operation") << report;
      const std::string ref = ok["schema"]["$ref"];
      EXPECT_TRUE(doc["definitions"].contains(ref.substr(std::string("#/definitions/").size()))) << ref;
      EXPECT_NE(ref.find(report[0] == 'p' ? "GetPresentsResponse" : "GetSummariesResponse"), std::string::npos) << ref;
    }
  }
}

TEST_F(Description, EveryOperationHasASummary) {
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    std::size_t operations = 0;
    for (const auto& [path, item] : doc["paths"].items()) {
      for (const auto& [verb, op] : item.items()) {
        ++operations;
        ASSERT_TRUE(op.contains("summary")) << edition << ": " << verb << " " << path;
        EXPECT_FALSE(op["summary"].get<std::string>().empty()) << edition << ": " << verb << " " << path;
      }
    }
    EXPECT_GT(operations, 200u) << edition;
    // Without a comment or a summary of its own, an operation is summarised by its method's name
    // and the first sentence of its description, if any.
    EXPECT_EQ(doc["paths"]["/v1/ping"]["get"]["summary"], "Ping") << edition;
    const json& time = doc["paths"]["/v1/terminals/time"]["post"];
    EXPECT_EQ(time["summary"], "SetTime sets a terminal's clock") << edition;
  }
}

// The record lists answer only the total without a limit; the browser offers 50 and says so,
// and documents the default the server applies: none, 0.
TEST_F(Description, RecordListsOfferALimitOf50) {
  server::Dispatcher dispatcher(server::Dispatcher::Options{});
  api::Register(dispatcher, {});
  std::set<std::string> lists;
  for (const server::Method* method : dispatcher.Methods()) {
    if (method->descriptor->input_type()->full_name() != "Rurove.model.Query") continue;
    const auto& rule = method->descriptor->options().GetExtension(google::api::http);
    if (rule.pattern_case() == google::api::HttpRule::kGet) lists.insert(rule.get());
  }
  ASSERT_GT(lists.size(), 20u);
  ASSERT_TRUE(lists.contains("/v1/logs"));
  // The reports answer every row at a limit of 0, and their limit says so instead.
  std::set<std::string> reports;
  for (const server::Method* method : dispatcher.Methods()) {
    const std::string name = "/" + method->descriptor->service()->full_name() + "/" + method->descriptor->name();
    if (std::find(std::begin(api::kEveryRowAtLimitZero), std::end(api::kEveryRowAtLimitZero), name) !=
        std::end(api::kEveryRowAtLimitZero))
      reports.insert(method->descriptor->options().GetExtension(google::api::http).get());
  }
  ASSERT_EQ(reports, (std::set<std::string>{"/v1/reports/presents", "/v1/reports/summaries"}));
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    for (const auto& path : lists) {
      const json& params = doc["paths"][path]["get"]["parameters"];
      const auto limit = std::find_if(params.begin(), params.end(), [](const json& p) { return p["name"] == "limit"; });
      ASSERT_NE(limit, params.end()) << edition << ": " << path;
      EXPECT_EQ((*limit)["in"], "query") << path;
      EXPECT_EQ((*limit)["default"], 0) << edition << ": " << path;
      const bool report = reports.contains(path);
      EXPECT_EQ(limit->value("x-example", 0), report ? 0 : 50) << edition << ": " << path;
      EXPECT_NE((*limit)["description"].get<std::string>().find(report ? "0, or none, answers every row"
                                                                       : "without limit answers only the total"),
                std::string::npos)
          << edition << ": " << path << ": " << limit->dump();
      const auto page = std::find_if(params.begin(), params.end(), [](const json& p) { return p["name"] == "page"; });
      ASSERT_NE(page, params.end()) << edition << ": " << path;
      EXPECT_NE((*page)["description"].get<std::string>().find("counted from 1"), std::string::npos) << path;
    }
  }
}

// Notes for the schema's maintainers (numbers of dropped fields) stay out of what readers see.
TEST_F(Description, HoldsNoNotesForMaintainers) {
  const std::regex note(R"(belonged to|stays? unused|[Rr]eserved|field number)");
  for (const char* edition : kEditions) {
    std::vector<std::pair<std::string, std::string>> texts;
    collectTexts(boxFile(edition, "api/swagger.json"), "", texts);
    ASSERT_GT(texts.size(), 200u);
    for (const auto& [where, text] : texts)
      EXPECT_FALSE(std::regex_search(text, note)) << edition << where << ": " << text;
  }
}

TEST_F(Description, DocsVariantAndTheHeaderTemplates) {
  for (const char* edition : kEditions) {
    json plain = boxFile(edition, "api/swagger.json");
    json docs = boxFile(edition, "api/swagger.docs.json");
    EXPECT_EQ(docs["host"], "localhost");
    EXPECT_EQ(docs["schemes"], json::parse(R"(["http"])"));
    docs.erase("host");
    docs.erase("schemes");
    EXPECT_EQ(docs, plain) << edition << ": the two differ only in host and scheme";
    for (const char* base : {"api/swagger.base.json", "api/swagger.base.docs.json"}) {
      const json header = boxFile(edition, base);
      EXPECT_EQ(header["paths"].size(), 1u) << base;
      EXPECT_TRUE(header["paths"].contains("/oauth/token")) << base;
      EXPECT_EQ(header["basePath"], "/api") << base;
    }
    EXPECT_TRUE(boxFile(edition, "api/swagger.base.docs.json").contains("host"));
    EXPECT_FALSE(boxFile(edition, "api/swagger.base.json").contains("host"));
  }
}

// The definition of a message: named by the last component of its package and its local name,
// with more of the package where names meet.
const json* definitionOf(const json& doc, const google::protobuf::Descriptor* m) {
  const std::string package = m->file()->package();
  std::string local = m->full_name().substr(package.empty() ? 0 : package.size() + 1);
  std::erase(local, '.');
  std::vector<std::string> parts;
  for (std::size_t start = 0, dot = 0; !package.empty() && dot != std::string::npos; start = dot + 1) {
    dot = package.find('.', start);
    parts.push_back(package.substr(start, dot - start));
  }
  for (std::size_t depth = 1; depth <= std::max<std::size_t>(parts.size(), 1); ++depth) {
    std::string name;
    for (std::size_t i = parts.size() - std::min(depth, parts.size()); i < parts.size(); ++i) name += parts[i];
    name += local;
    if (!doc["definitions"].contains(name)) continue;
    const json& d = doc["definitions"][name];
    bool same = true;
    for (int i = 0; i < m->field_count(); ++i)
      same = same && d.contains("properties") && d["properties"].contains(m->field(i)->json_name());
    if (same) return &d;
  }
  return nullptr;
}

// Every message a served method reads or answers, and the messages they hold.
std::set<const google::protobuf::Descriptor*> servedMessages() {
  std::set<const google::protobuf::Descriptor*> seen;
  std::vector<const google::protobuf::Descriptor*> open;
  for (const Route& r : servedBindings()) open.insert(open.end(), {r.method->input_type(), r.method->output_type()});
  while (!open.empty()) {
    const auto* m = open.back();
    open.pop_back();
    if (m->file()->package() == "google.protobuf" || !seen.insert(m).second) continue;
    for (int i = 0; i < m->field_count(); ++i) {
      const auto* f = m->field(i);
      if (f->is_map()) f = f->message_type()->map_value();
      if (f->message_type() != nullptr) open.push_back(f->message_type());
    }
  }
  return seen;
}

// Whether a validator that reads the description strictly admits null for a schema: x-nullable
// counts only beside a type (or on a definition), and a composition admits what each part does.
bool admitsNull(const json& doc, const json& schema) {
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    const json& d = doc["definitions"][ref.substr(ref.rfind('/') + 1)];
    return admitsNull(doc, d);
  }
  if (schema.contains("allOf")) {
    for (const json& part : schema["allOf"])
      if (!admitsNull(doc, part)) return false;
    return true;
  }
  return !schema.contains("type") || schema.value("x-nullable", false);
}

// Each field's schema says what its JSON form can be: null for a message that holds nothing,
// the bounds of a 32-bit integer, read-only for the stamps the store sets, required for what the
// server insists on; and no mark stands beside a reference, where JSON Reference ignores it.
TEST_F(Description, FieldsSayWhatTheJsonFormHolds) {
  namespace pb = google::protobuf;
  const std::set<std::string_view> required(std::begin(api::kRequiredFields), std::end(api::kRequiredFields));
  const std::set<std::string_view> stamps(std::begin(api::kStampFields), std::end(api::kStampFields));
  std::map<std::string, datastore::FieldRange, std::less<>> stored;
  for (const datastore::FieldRange& r : datastore::StoredRanges()) stored.emplace(r.field->full_name(), r);
  const auto messages = servedMessages();
  ASSERT_GT(messages.size(), 150u);
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    std::size_t nullable = 0, bounded = 0, stamped = 0, needed = 0;
    std::set<std::string, std::less<>> narrowed;
    for (const pb::Descriptor* m : messages) {
      const json* d = definitionOf(doc, m);
      if (d == nullptr) continue;  // a request whose fields are all parameters
      for (int i = 0; i < m->field_count(); ++i) {
        const pb::FieldDescriptor* f = m->field(i);
        const std::string where = std::string(edition) + ": " + f->full_name();
        const json& p = (*d)["properties"][f->json_name()];
        if (p.contains("$ref")) EXPECT_EQ(p.size(), 1u) << where << ": " << p.dump();
        const bool message = f->type() == pb::FieldDescriptor::TYPE_MESSAGE && !f->is_repeated() &&
                             f->message_type()->full_name() != "google.protobuf.Value";
        EXPECT_EQ(admitsNull(doc, p), message) << where << ": " << p.dump();
        nullable += message;
        const json& value = f->is_repeated() && !f->is_map() ? p["items"] : p;
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32 ||
            f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
          // A field the store keeps in a narrower column carries the column's bounds.
          const bool is_signed = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32;
          std::int64_t min = is_signed ? INT32_MIN : 0;
          std::uint64_t max = is_signed ? INT32_MAX : UINT32_MAX;
          if (auto r = stored.find(f->full_name()); r != stored.end()) {
            min = r->second.min;
            max = r->second.max;
            narrowed.insert(f->full_name());
          }
          EXPECT_EQ(value["minimum"], min) << where;
          EXPECT_EQ(value["maximum"], max) << where;
          ++bounded;
        }
        if (stamps.contains(f->json_name())) {
          EXPECT_EQ(p["readOnly"], true) << where;
          ++stamped;
        }
        const json names = d->value("required", json::array());
        const bool listed = required.contains(f->full_name());
        EXPECT_EQ(std::find(names.begin(), names.end(), f->json_name()) != names.end(), listed) << where;
        needed += listed;
      }
    }
    EXPECT_GT(nullable, 50u) << edition;
    EXPECT_GT(bounded, 100u) << edition;
    // The store bounds fields of served records.
    EXPECT_GT(narrowed.size(), 10u) << edition;
    EXPECT_GT(stamped, 20u) << edition;
    EXPECT_EQ(needed, required.size()) << edition;
    // Anywhere in the description: a reference stands alone.
    std::vector<std::string> beside;
    auto walk = [&](auto& self, const json& v, const std::string& where) -> void {
      if (v.is_object()) {
        if (v.contains("$ref") && v.size() > 1) beside.push_back(where + ": " + v.dump());
        for (const auto& [key, item] : v.items()) self(self, item, where + "/" + key);
      } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], where + "/" + std::to_string(i));
      }
    };
    walk(walk, doc, "");
    EXPECT_TRUE(beside.empty()) << edition << ": " << beside.front();
    // A list's item and an answer are never null, for typed clients: the nullable twins serve
    // fields alone.
    std::vector<std::string> null_where;
    auto never_null = [&](auto& self, const json& v, const std::string& where) -> void {
      if (v.is_object()) {
        for (const char* key : {"items", "schema"})
          if (v.contains(key) && v[key].is_object() && admitsNull(doc, v[key]) && v[key].contains("$ref"))
            null_where.push_back(where + "/" + key + ": " + v[key].dump());
        for (const auto& [key, item] : v.items()) self(self, item, where + "/" + key);
      } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], where + "/" + std::to_string(i));
      }
    };
    never_null(never_null, doc, "");
    EXPECT_TRUE(null_where.empty()) << edition << ": " << null_where.size() << ", first " << null_where.front();
    // No value that no call produces is offered.
    EXPECT_EQ(doc.dump().find("\"PDF\""), std::string::npos) << edition;
  }
}

// Every operation documents its error answers with the error body, the routes that need no
// token say so (the same routes the authorisation table lets through), every path variable
// has a value to try, and every tag a description.
TEST_F(Description, OperationsDocumentTheirAnswersAndCredentials) {
  std::set<std::string> open_methods;
  for (const auto& rule : api::AuthzTable())
    if (rule.need == server::Need::Nothing) open_methods.insert(std::string(rule.method));
  EXPECT_EQ(open_methods, std::set<std::string>(std::begin(api::kPublicMethods), std::end(api::kPublicMethods)));
  const auto bindings = servedBindings();
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    EXPECT_EQ(doc["securityDefinitions"]["oAuthPassword"]["scopes"], json::object()) << edition;
    for (const auto& tag : doc["tags"])
      EXPECT_FALSE(tag.value("description", "").empty()) << edition << ": " << tag.dump();
    for (const Route& r : bindings) {
      const std::string where = std::string(edition) + ": " + r.verb + " " + r.path;
      const json& op = doc["paths"][r.path][r.verb];
      const bool is_public = open_methods.contains("/" + r.method->service()->full_name() + "/" + r.method->name());
      EXPECT_EQ(op.contains("security") && op["security"].empty(), is_public) << where;
      // The login's route is the header's own, with the answers it can give (no record named).
      const bool names_a_record =
          (r.path.find('{') != std::string::npos || !r.body.empty()) && r.path != "/oauth/token";
      std::vector<std::string> codes = {"400", "429", "500"};
      if (!is_public) codes.insert(codes.end(), {"401", "403"});
      if (names_a_record) codes.push_back("404");
      for (const std::string& code : codes) {
        ASSERT_TRUE(op["responses"].contains(code)) << where << " " << code;
        EXPECT_EQ(op["responses"][code]["schema"]["$ref"], "#/definitions/modelError") << where << " " << code;
        EXPECT_FALSE(op["responses"][code].value("description", "").empty()) << where << " " << code;
      }
      for (const auto& p : op.value("parameters", json::array()))
        if (p["in"] == "path") EXPECT_TRUE(p.contains("x-example")) << where << ": " << p.dump();
    }
  }
}

}  // namespace
