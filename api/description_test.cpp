// The API description that the web boxes carry, against the methods the server registers.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/services.h"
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

// "get /v1/users/{id}" for every binding of every registered method, read from the rules.
std::set<std::string> servedRoutes() {
  server::Dispatcher dispatcher(server::Dispatcher::Options{});
  api::Register(dispatcher, {});
  std::set<std::string> routes;
  const std::regex pattern_variable(R"(\{([^}=]+)=[^}]*\})");
  auto add = [&](const google::api::HttpRule& rule) {
    std::string verb, path;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "get", path = rule.get(); break;
      case google::api::HttpRule::kPut: verb = "put", path = rule.put(); break;
      case google::api::HttpRule::kPost: verb = "post", path = rule.post(); break;
      case google::api::HttpRule::kDelete: verb = "delete", path = rule.delete_(); break;
      case google::api::HttpRule::kPatch: verb = "patch", path = rule.patch(); break;
      default: ADD_FAILURE() << "a rule of no known verb: " << rule.DebugString(); return;
    }
    routes.insert(verb + " " + std::regex_replace(path, pattern_variable, "{$1}"));
  };
  for (const server::Method* method : dispatcher.Methods()) {
    if (!method->descriptor->options().HasExtension(google::api::http)) continue;
    const auto& rule = method->descriptor->options().GetExtension(google::api::http);
    add(rule);
    for (const auto& extra : rule.additional_bindings()) add(extra);
  }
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
              json::parse(R"({"type":"oauth2","flow":"password","tokenUrl":"oauth/token"})"));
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

// The record lists answer only the total without a limit; the browser offers 50 and says so.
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
  for (const char* edition : kEditions) {
    const json doc = boxFile(edition, "api/swagger.json");
    for (const auto& path : lists) {
      const json& params = doc["paths"][path]["get"]["parameters"];
      const auto limit = std::find_if(params.begin(), params.end(), [](const json& p) { return p["name"] == "limit"; });
      ASSERT_NE(limit, params.end()) << edition << ": " << path;
      EXPECT_EQ((*limit)["in"], "query") << path;
      EXPECT_EQ((*limit)["default"], 50) << edition << ": " << path;
      EXPECT_NE((*limit)["description"].get<std::string>().find("without limit answers only the total"),
                std::string::npos)
          << edition << ": " << path << ": " << limit->dump();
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

}  // namespace
