/*
 * Checks the OpenAPI document that Describe builds, the loading of descriptor sets and the
 * matching of service names. The fixture reads the descriptor set at OPENAPI_TEST_SET, keeps its
 * one selected service together with the pool that owns it, and describes it over a small header.
 * Tests then compare parts of the resulting JSON with literals, so an extra key fails as surely as
 * a missing one wherever a whole object is compared. Refusals are checked by their exact error
 * text.
 */
#include "pkg/openapi/openapi.h"

#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace openapi {
namespace {

using nlohmann::json;

// Binary mode keeps the serialized descriptors byte for byte. A file that cannot be opened gives
// an empty string, not an error, so a wrong path shows up later, in what the callers assert.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Holds no paths, definitions or tags, so whatever the tests find under those keys was generated.
const json kHeader = {{"swagger", "2.0"}, {"basePath", "/api"}};

// The test framework makes a new fixture for each test, so the set is loaded again every time and
// no test sees another's state.
class Describing : public ::testing::Test {
 protected:
  // A failed assertion here is fatal: the framework then skips the test body, which would
  // otherwise describe an empty list of services.
  void SetUp() override {
    // A full name, not a package pattern: the set also holds demo.api.shelves.Hidden, and the
    // count of 1 below shows that it was left out.
    constexpr std::string_view patterns[] = {"demo.api.shelves.Books"};
    auto loaded = LoadServices(slurp(OPENAPI_TEST_SET), patterns);
    ASSERT_TRUE(loaded) << loaded.error();
    // Pool and pointers move together. The pool stays at its address on the heap when its
    // unique_ptr moves, so the descriptor pointers remain valid.
    services_ = std::move(*loaded);
    ASSERT_EQ(services_.services.size(), 1u);
  }

  // The header is taken by value, so a test can pass a changed copy and still compare with its own
  // afterwards. A fatal assertion cannot be used in a function that returns a value, so a failure
  // is recorded and a null document returned.
  json describe(json header = kHeader) {
    auto doc = Describe(services_.services, std::move(header));
    EXPECT_TRUE(doc) << doc.error();
    return doc ? *doc : json();
  }

  // The parameter of that name, or null.
  static json param(const json& op, std::string_view name) {
    // The operation is const, so looking up a key inserts nothing: it must already have
    // "parameters".
    for (const auto& p : op["parameters"])
      if (p["name"] == name) return p;
    // A null compares unequal to an expected object, and is_null() lets tests show that a
    // parameter is absent.
    return nullptr;
  }

  // Owns the pool that the service descriptors live in, so it has to last as long as Describe is
  // called with them.
  Services services_;
};

TEST_F(Describing, EveryBindingIsAPathWithItsOwnOperationId) {
  const json doc = describe();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/api");
  // A list of pairs that each start with a string becomes a JSON object, here from path to verbs.
  // GetBook has two bindings and so two paths, which makes four routes from three methods.
  const json expected_routes = {{"/v1/shelves/{shelf}/books/{id}", {"get"}},
                                {"/v1/books/{id}", {"get"}},
                                {"/v1/{shelf}/books", {"put"}},
                                {"/v1/books", {"post"}}};
  // The loop below shows only that the expected paths are there; equal sizes show that there are
  // no others.
  ASSERT_EQ(doc["paths"].size(), expected_routes.size()) << doc["paths"].dump(1);
  for (const auto& [path, verbs] : expected_routes.items()) {
    // Fatal, because the lines after it index a const object, where a missing key is undefined
    // behaviour.
    ASSERT_TRUE(doc["paths"].contains(path)) << path;
    // Counts the keys of the path item, so an unexpected verb, or anything else placed beside the
    // verbs, fails.
    EXPECT_EQ(doc["paths"][path].size(), verbs.size()) << path;
    for (const auto& verb : verbs) EXPECT_TRUE(doc["paths"][path].contains(verb)) << path << " " << verb;
  }
  // Ids are the service and method names joined by an underscore. They must be unique in a
  // document, so the method's second binding gets a 2 at its end.
  EXPECT_EQ(doc["paths"]["/v1/shelves/{shelf}/books/{id}"]["get"]["operationId"], "Books_GetBook");
  EXPECT_EQ(doc["paths"]["/v1/books/{id}"]["get"]["operationId"], "Books_GetBook2");
  EXPECT_EQ(doc["paths"]["/v1/books"]["post"]["operationId"], "Books_AddBook");
  EXPECT_EQ(doc["tags"], json::parse(R"([{"name":"Books","description":"Books by shelf."}])"));
}

TEST_F(Describing, PathQueryAndBodyParametersAsTheGatewayReadsThem) {
  const json doc = describe();
  const json& get = doc["paths"]["/v1/shelves/{shelf}/books/{id}"]["get"];
  EXPECT_EQ(get["summary"], "Gives one book");
  EXPECT_EQ(get["description"], "Found by its shelf and number.");
  // Each path variable has a value to try.
  EXPECT_EQ(param(get, "shelf"),
            json::parse(R"({"name":"shelf","in":"path","required":true,"type":"string","x-example":"1"})"));
  // A 64-bit integer travels as text in the REST form, hence type string with format int64, and an
  // example that is text too.
  EXPECT_EQ(param(get, "id"), json::parse(R"({"name":"id","in":"path","required":true,"type":"string","format":"int64",
                                              "x-example":"1"})"));
  // The rest comes from the query: nested fields by dotted lowerCamel paths, a self-holding
  // message one level deep, no maps.
  EXPECT_EQ(param(get, "place"), json::parse(R"({"name":"place","in":"query","required":false,"type":"string",
                            "enum":["PLACE_UNKNOWN","SHELF","LOANED"]})"));
  // With "multi" a list is sent by repeating the key, as in tags=a&tags=b.
  EXPECT_EQ(param(get, "tags"), json::parse(R"({"name":"tags","in":"query","required":false,"type":"array",
                                                "items":{"type":"string"},"collectionFormat":"multi"})"));
  EXPECT_EQ(param(get, "filter.since"), json::parse(R"({"name":"filter.since","in":"query","required":false,
                                                        "type":"string","format":"date-time"})"));
  EXPECT_FALSE(param(get, "filter.text").is_null());
  EXPECT_TRUE(param(get, "filter.inner.text").is_null());
  EXPECT_TRUE(param(get, "labels").is_null());
  // The six are shelf, id, place, tags, filter.since and filter.text, all looked up above, so
  // nothing else is offered.
  EXPECT_EQ(get["parameters"].size(), 6u) << get["parameters"].dump(1);
  // The extra binding binds only id: shelf is a query parameter there.
  EXPECT_EQ(param(doc["paths"]["/v1/books/{id}"]["get"], "shelf")["in"], "query");

  // The array is compared whole and in order, which also shows that no query parameter stands
  // beside the path variable and the body.
  const json& put = doc["paths"]["/v1/{shelf}/books"]["put"];
  EXPECT_EQ(put["parameters"], json::parse(R"([
      {"name":"shelf","in":"path","required":true,"type":"string","x-example":"1"},
      {"name":"book","in":"body","required":true,"schema":{"$ref":"#/definitions/apishelvesBook"}}])"));

  // Here the body parameter is named "body", where the PUT's is named "book", and it is the sole
  // parameter.
  const json& post = doc["paths"]["/v1/books"]["post"];
  EXPECT_EQ(post["parameters"], json::parse(R"([{"name":"body","in":"body","required":true,
                                                 "schema":{"$ref":"#/definitions/apishelvesBook"}}])"));
  EXPECT_EQ(post["responses"]["200"], json::parse(R"({"description":"A successful response.",
                                                      "schema":{"type":"object"}})"));
}

TEST_F(Describing, OperationOptionsAndFileResponses) {
  const json doc = describe();
  const json& put = doc["paths"]["/v1/{shelf}/books"]["put"];
  EXPECT_EQ(put["summary"], "Update a book");
  // This id and the tag below it are not of the generated form: Books_GetBook and the tag Books
  // show what other operations get.
  EXPECT_EQ(put["operationId"], "ChangeBook");
  EXPECT_EQ(put["tags"], json::parse(R"(["Library"])"));
  // In OpenAPI 2.0 an empty list lifts the document's security for this operation, while an absent
  // key, as on the GET below, leaves it in force.
  EXPECT_EQ(put["security"], json::array());
  EXPECT_EQ(put["responses"], json::parse(R"({
      "200":{"description":"Succesfull Operation","schema":{"$ref":"#/definitions/apishelvesBook"}},
      "500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/shelvesProblem"}}})"));
  const json& get = doc["paths"]["/v1/books/{id}"]["get"];
  EXPECT_EQ(get["tags"], json::parse(R"(["Books"])"));
  EXPECT_FALSE(get.contains("security"));
  // No error_type is given here, so this 500 answer does not depend on that option.
  EXPECT_EQ(get["responses"]["500"]["schema"]["$ref"], "#/definitions/shelvesProblem");
  // A reply named in a package no file has is described as the reply the method sends.
  EXPECT_EQ(get["responses"]["200"], json::parse(R"({"description":"Succesfull Operation",
                                                     "schema":{"$ref":"#/definitions/apishelvesBook"}})"));
}

TEST_F(Describing, SchemasInTheirRestForm) {
  const json doc = describe();
  // A short name is the last package part and the message. Two messages would both be shelvesBook,
  // so each takes one more part: demo.api.shelves.Book becomes apishelvesBook. Place meets no
  // other and stays shelvesPlace.
  const json& defs = doc["definitions"];
  // Names meeting at the short form take more of their packages; the others keep it.
  for (const char* name : {"apishelvesBook", "othershelvesBook", "shelvesPlace", "shelvesProblem"})
    EXPECT_TRUE(defs.contains(name)) << name << " in " << defs.dump(1);
  EXPECT_FALSE(defs.contains("shelvesGetBookRequest"));  // read from the path and query only

  const json& book = defs["apishelvesBook"];
  EXPECT_EQ(book["type"], "object");
  // A book's original may be none: its field names the definition's nullable twin, the
  // definition as it is with null admitted, and a book itself is never null.
  EXPECT_FALSE(defs["othershelvesBook"].contains("x-nullable"));
  // A copy, since the mark is removed to compare the rest with the plain definition.
  json twin = defs["othershelvesBookNullable"];
  EXPECT_EQ(twin["x-nullable"], true);
  twin.erase("x-nullable");
  EXPECT_EQ(twin, defs["othershelvesBook"]);
  // Only fields that may be null name a twin: a list's item, a map's value and an answer do not.
  std::vector<std::string> twins;
  for (const auto& [name, definition] : defs.items())
    if (definition.contains("x-nullable")) twins.push_back(name);
  EXPECT_EQ(twins, std::vector<std::string>{"othershelvesBookNullable"});
  EXPECT_EQ(book["title"], "A book on a shelf");
  EXPECT_EQ(book["description"], "Kept by its shelf.");
  // An unsigned 32-bit field reaches 4294967295, which int32 cannot hold, so it is an integer of
  // format int64 with explicit bounds; 64-bit fields are text and carry none. The original's
  // reference sits inside allOf because keys beside a $ref are ignored, and its title would be
  // lost.
  const json want = json::parse(R"({
    "id": {"type":"string","format":"int64","title":"the book's number"},
    "pages": {"type":"string","format":"uint64"},
    "copies": {"type":"integer","format":"int64","minimum":0,"maximum":4294967295,"default":0},
    "shelfName": {"type":"string"},
    "place": {"$ref":"#/definitions/shelvesPlace"},
    "addedAt": {"type":"string","format":"date-time","x-nullable":true},
    "related": {"type":"object","additionalProperties":{"$ref":"#/definitions/apishelvesBook"}},
    "tags": {"type":"array","items":{"type":"string"}},
    "cover": {"type":"string","format":"byte"},
    "limit": {"type":"integer","format":"int64","minimum":0,"maximum":4294967295,"default":0,"example":50,
              "description":"How many are wanted. The default is documentation only."},
    "original": {"title":"the edition it translates","allOf":[{"$ref":"#/definitions/othershelvesBookNullable"}]}})");
  json properties = book["properties"];
  // Copied before the erase below, which would leave a reference dangling. The sequel is checked
  // separately because it repeats the book's own properties.
  const json sequel = properties["sequel"];
  properties.erase("sequel");
  EXPECT_EQ(properties, want) << properties.dump(1);
  // A book's sequel is a book, one level deep: below it, an object or null.
  EXPECT_EQ(sequel["type"], "object");
  EXPECT_EQ(sequel["x-nullable"], true);
  // The inlined level has as many properties as the book, its own sequel included; that inner one
  // has no properties, which ends the recursion.
  EXPECT_EQ(sequel["properties"].size(), book["properties"].size()) << sequel.dump(1);
  EXPECT_EQ(sequel["properties"]["shelfName"], want["shelfName"]);
  EXPECT_EQ(sequel["properties"]["sequel"], json::parse(R"({"type":"object","x-nullable":true})"));
  EXPECT_EQ(defs["shelvesPlace"], json::parse(R"({"type":"string","enum":["PLACE_UNKNOWN","SHELF","LOANED"],
                                                  "default":"PLACE_UNKNOWN","description":"Where a book stands."})"));
}

TEST_F(Describing, TheHeaderKeepsItsOwnRoutesAndMustHoldTogether) {
  json header = kHeader;
  // Takes the id that the generator would give this route. The header's route replaces the
  // generated one, so the id is still used once.
  header["paths"]["/v1/books"]["post"] = {{"operationId", "Books_AddBook"},
                                          {"responses", {{"200", {{"description", "by hand"}}}}}};
  // Generated answers refer to this name, so their references now lead to the header's definition.
  header["definitions"]["shelvesProblem"] = {{"type", "object"}, {"title", "by hand"}};
  header["tags"] = json::parse(R"([{"name":"Books","description":"The header's word"}])");
  const json doc = describe(header);
  EXPECT_EQ(doc["paths"]["/v1/books"]["post"], header["paths"]["/v1/books"]["post"]);
  EXPECT_EQ(doc["definitions"]["shelvesProblem"]["title"], "by hand");
  // The whole list is compared: the service's tag is not added a second time, and its own
  // description does not replace the header's.
  EXPECT_EQ(doc["tags"], header["tags"]);
  // The generated routes' ids step around the header's.
  EXPECT_EQ(doc["paths"].size(), 4u);

  struct Case {
    json header;
    std::string error;
  };
  // The second header breaks in a route of its own, so references are checked in what the header
  // brings as well as in what is generated.
  const Case broken[] = {
      {json::array(), "the header is not a JSON object"},
      {json::parse(R"({"paths":{"/x":{"get":{"responses":{"200":{"description":"x",
                      "schema":{"$ref":"#/definitions/nothing"}}}}}}})"),
       "the description refers to #/definitions/nothing, which nothing defines"},
  };
  for (const auto& c : broken) {
    auto doc = Describe(services_.services, c.header);
    ASSERT_FALSE(doc) << c.header.dump();
    EXPECT_EQ(doc.error(), c.error);
  }
}

// Fields named read-only are described so (request examples leave them out); a name that
// matches no described field fails the description.
TEST_F(Describing, NamedFieldsAreReadOnly) {
  // The two lists name fields differently: read_only by full descriptor name, one field at a time,
  // and stamps by JSON name, wherever it appears.
  constexpr std::string_view read_only[] = {"demo.api.shelves.Book.sequel"};
  constexpr std::string_view stamps[] = {"addedAt"};
  auto doc = Describe(services_.services, kHeader, {.read_only = read_only, .stamps = stamps});
  ASSERT_TRUE(doc) << doc.error();
  const json& properties = (*doc)["definitions"]["apishelvesBook"]["properties"];
  EXPECT_EQ(properties["sequel"]["readOnly"], true) << properties.dump(1);
  EXPECT_FALSE(properties["sequel"].contains("$ref")) << "a mark beside a reference is read by no tool";
  EXPECT_EQ(properties["addedAt"]["readOnly"], true) << properties.dump(1);
  EXPECT_FALSE(properties["place"].contains("readOnly"));

  // No such field exists in Book. A misspelt option is refused instead of quietly having no
  // effect.
  constexpr std::string_view unknown[] = {"demo.api.shelves.Book.prequel"};
  auto refused = Describe(services_.services, kHeader, {.read_only = unknown});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the read-only field demo.api.shelves.Book.prequel is not described");
}

// What the server insists on, lets through, never takes and answers on failure.
TEST_F(Describing, RequiredFieldsPublicMethodsWithheldValuesAndErrors) {
  // Options name the field as the descriptor does, shelf_name; the schema lists it by its JSON
  // name, shelfName.
  constexpr std::string_view required[] = {"demo.api.shelves.Book.shelf_name"};
  constexpr std::string_view open[] = {"/demo.api.shelves.Books/GetBook"};
  constexpr std::string_view withheld[] = {"demo.api.shelves.LOANED"};
  // Narrows the maximum from the type's 4294967295 to 65535.
  const Bound bounds[] = {{"demo.api.shelves.Book.copies", 0, 65535}};
  // Options holds views, not copies, so the arrays above must outlive the call to Describe.
  const Options options{.required = required,
                        .public_methods = open,
                        .withheld = withheld,
                        .bounds = bounds,
                        .error_type = "demo.api.shelves.Problem"};
  auto doc = Describe(services_.services, kHeader, options);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["definitions"]["apishelvesBook"]["required"], json::parse(R"(["shelfName"])"));
  EXPECT_EQ((*doc)["definitions"]["apishelvesBook"]["properties"]["copies"]["maximum"], 65535);
  // A withheld value has to go from both places that list it: this definition, and the enum
  // written out in the query parameter below.
  EXPECT_EQ((*doc)["definitions"]["shelvesPlace"]["enum"], json::parse(R"(["PLACE_UNKNOWN","SHELF"])"));
  const json error = {{"$ref", "#/definitions/shelvesProblem"}};
  // Public: no credentials, so neither 401 nor 403; a record named in the path: 404.
  const json& get = (*doc)["paths"]["/v1/books/{id}"]["get"];
  // The option names the method, not a route, and this path is GetBook's additional binding, so
  // the mark reaches it there too.
  EXPECT_EQ(get["security"], json::array());
  EXPECT_EQ(param(get, "place")["enum"], json::parse(R"(["PLACE_UNKNOWN","SHELF"])"));
  for (const char* code : {"400", "404", "429", "500"}) EXPECT_EQ(get["responses"][code]["schema"], error) << code;
  EXPECT_FALSE(get["responses"].contains("401"));
  EXPECT_FALSE(get["responses"].contains("403"));
  // The file's own text stands.
  EXPECT_EQ(get["responses"]["500"]["description"], "Internal Server Error");
  // This method is not among the public ones, so 401 and 403 are expected as well; its path names
  // a shelf, hence the 404.
  const json& put = (*doc)["paths"]["/v1/{shelf}/books"]["put"];
  for (const char* code : {"400", "401", "403", "404", "429", "500"})
    EXPECT_EQ(put["responses"][code]["schema"], error) << code;

  struct Case {
    Options options;
    std::string error;
  };
  constexpr std::string_view no_field[] = {"demo.api.shelves.Book.title"};
  constexpr std::string_view no_method[] = {"/demo.api.shelves.Books/Burn"};
  constexpr std::string_view no_value[] = {"demo.api.shelves.BURNT"};
  // Each case sets one option and leaves the others empty, so the error can come from that option
  // alone. Bounds have no case, since a bound on an undescribed field is passed over.
  const Case refused[] = {
      {{.required = no_field}, "the required field demo.api.shelves.Book.title is not described"},
      {{.public_methods = no_method}, "the public method /demo.api.shelves.Books/Burn is not described"},
      {{.withheld = no_value}, "the withheld value demo.api.shelves.BURNT is not described"},
      {{.error_type = "demo.api.shelves.Nothing"}, "the error type demo.api.shelves.Nothing is not described"},
  };
  for (const auto& c : refused) {
    auto failed = Describe(services_.services, kHeader, c.options);
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error(), c.error);
  }
}

TEST(Loading, SetsThatDoNotBuild) {
  constexpr std::string_view all[] = {"demo.*"};
  auto garbage = LoadServices("\xff\xff\xff", all);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "not a descriptor set");
  // The test schema without its imports cannot be built.
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(slurp(OPENAPI_TEST_SET)));
  // A set is written with imports ahead of the files that need them, so the last file is the test
  // schema itself, and alone it lacks what it imports.
  google::protobuf::FileDescriptorSet last_only;
  *last_only.add_file() = set.file(set.file_size() - 1);
  auto partial = LoadServices(last_only.SerializeAsString(), all);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "cannot build pkg/openapi/openapi_test.proto (are its imports in the set?)");

  auto loaded = LoadServices(slurp(OPENAPI_TEST_SET), all);
  ASSERT_TRUE(loaded);
  // Fatal, since the lines below index both entries. The package pattern also takes Hidden, which
  // the fixture's full name leaves out, and the order is that of the set.
  ASSERT_EQ(loaded->services.size(), 2u);
  EXPECT_EQ(loaded->services[0]->full_name(), "demo.api.shelves.Books");
  EXPECT_EQ(loaded->services[1]->full_name(), "demo.api.shelves.Hidden");
}

// One pattern of each kind, so every refusal below has to fail both.
TEST(Matching, FullNamesAndPackages) {
  constexpr std::string_view patterns[] = {"Rurove.api.*", "Rurivuruz.api.Tags"};
  EXPECT_TRUE(Matches(patterns, "Rurove.api.users.Users"));
  EXPECT_TRUE(Matches(patterns, "Rurivuruz.api.Tags"));
  EXPECT_FALSE(Matches(patterns, "Rurivuruz.api.Terminals"));
  // The dot before the star is part of the prefix: "Rurove.apix." does not begin with
  // "Rurove.api.", though the letters before the dot agree.
  EXPECT_FALSE(Matches(patterns, "Rurove.apix.Users"));
  // A pattern without a star must equal the whole name; beginning with it is not enough.
  EXPECT_FALSE(Matches(patterns, "Rurivuruz.api.TagsX"));
}

}  // namespace
}  // namespace openapi
