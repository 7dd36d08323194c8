// The five re-offered services end to end: a gRPC client with a bearer token, the server's
// dispatcher with every API service registered on a real SQLite store, and the simulator on
// the fixed address (the test runs in a network namespace of its own).
#include "api/passthrough/passthrough.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurivuruz/api/fingerprints/fingerprints.grpc.pb.h"
#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/images/images.grpc.pb.h"
#include "Rurivuruz/api/passwords/passwords.grpc.pb.h"
#include "Rurivuruz/api/tags/tags.grpc.pb.h"
#include "Rurove/api/oauth/oauth.grpc.pb.h"
#include "Rurove/model/configuration.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "datastore/configuration.h"
#include "datastore/error.h"
#include "datastore/secret.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/token.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/data.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace passthrough_testing = ::api::testing;

namespace {

namespace api = Rurivuruz::api;
namespace rm = Rurivuruz::model;
using ::testing::HasSubstr;

// One key for both sides: as() and rest() sign their tokens with it, and SetUpTestSuite hands it
// to the dispatcher as options.token_key. If the two differed, calls made with a token would be
// answered like calls without one.
constexpr char kTokenKey[] = "passthrough-test-key";

// What the stand-in of the access-control system saw.
struct Seen {
  // Raised by the constructor and the destructor of StandIn, so opened == closed means that no
  // connection to the target is still held.
  int opened = 0;
  int closed = 0;
  std::vector<std::pair<std::string, rm::Tag>> cards;  // person code, tag
  std::string refuse;                                  // non-empty: SetIdentificationCard fails so
};

class StandIn : public syncer::Unimplemented {
 public:
  explicit StandIn(Seen& seen) : seen_(seen) { ++seen_.opened; }
  ~StandIn() override { ++seen_.closed; }
  std::string Type() const override { return std::string(syncer::kUnidirectional); }
  syncer::Result<std::optional<rm::Tag>> SetIdentificationCard(std::string_view code, const rm::Tag& tag) override {
    // Checked before the card is recorded, so a refused card does not show up in `cards`.
    if (!seen_.refuse.empty()) return std::unexpected(syncer::Error(seen_.refuse));
    seen_.cards.emplace_back(std::string(code), tag);
    return tag;
  }

 private:
  Seen& seen_;
};

// Takes the value out of a result or throws its error text. ASSERT_* needs a function that returns
// void, so a throw is what stops a helper such as person() before a missing id is used. The result
// is taken by value and moved from.
template <class T>
T must(datastore::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

// Everything here is static and built once for the suite, so the tests share one store, one server
// and one simulator, and what one test writes is there for the next. A test that counts records or
// expects a credential to be missing must therefore first write the state it needs.
class Passthrough : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir("passthrough");
    certs_ = new fixtures::Certificates(fixtures::MakeCertificates(dir_->path()));
    // A setting of the whole process: it holds the authority of the certificates that the
    // simulator is given below, and TearDownTestSuite takes it back so that it does not outlive
    // the suite.
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_->ca_cert)));
    // Its records live under the temporary directory, not in the object. A simulator built later
    // on the same folder finds them again, which the test of the stopped service relies on.
    sim_ = new fixtures::Simulator(*certs_, dir_->path() / "sim", "");

    auto db = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::SQLite);
    ASSERT_TRUE(db) << db.error().text;
    database_ = new datastore::testing::TestDatabase(std::move(*db));
    store_ = datastore::New();
    // Open comes before Update, and both before the first write. The accounts below refer to
    // profile 2 and policy 1 and the tests call as user 1, none of which this set-up creates: they
    // must be in the store once Update has returned.
    ASSERT_TRUE(store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store_->Update());
    // Process-wide like the certificate pool, and undone by ClearSecretKey in TearDownTestSuite.
    ASSERT_TRUE(datastore::SetSecretKey("", database_->dir() + "/secret.key"));

    // Two groups; the supervisor reads only the first, where one of the two persons is.
    auto& pool = store_->db();
    // The message is filled twice and no id is set on it; the ids come from the records that
    // WriteRecord returns.
    Rurove::model::UserGroup g;
    g.set_code("north");
    g.set_name("North");
    north_ = must(datastore::WriteRecord(pool, datastore::UserGroupFamily(), g)).id();
    g.set_code("south");
    g.set_name("South");
    south_ = must(datastore::WriteRecord(pool, datastore::UserGroupFamily(), g)).id();
    // The supervisor shares the group of inside_, which puts inside_ within its reach and outside_
    // beyond it. A further person in north_ would come within its reach as well.
    supervisor_ = person("S-1", north_);
    inside_ = person("P-north", north_);
    outside_ = person("P-south", south_);
    groupless_ = person("S-none", std::nullopt);
    // Both accounts get the same profile and policy, so where the supervisor and the groupless
    // caller are answered differently, the cause is the user group and not a right. An account has
    // the id of its person. No password is set here, as the outside service holds them.
    for (const auto& [id, username] : {std::pair{supervisor_, "supervisor"}, std::pair{groupless_, "groupless"}}) {
      Rurove::model::UserAccount account;
      account.set_id(id);
      account.set_profile_id(2);
      account.set_policy_id(1);
      account.set_username(username);
      must(datastore::CreateOrUpdateUserAccount(pool, account, std::nullopt));
    }

    server::Dispatcher::Options options;
    options.token_key = kTokenKey;
    // The dispatcher gets the API's own rule table and permissions read from the test store, so a
    // refusal in these tests comes from the same rules as the server's.
    options.rules.assign(::api::AuthzTable().begin(), ::api::AuthzTable().end());
    options.permissions = ::api::StorePermissions(store_);
    dispatcher_ = new server::Dispatcher(std::move(options));
    ::api::Register(*dispatcher_, {.store = store_});
    // The port refers to the dispatcher and does not own it, so the dispatcher has to outlive it;
    // TearDownTestSuite deletes them in that order.
    server_ = new server::GrpcTestPort(*dispatcher_);
    // A pointer to the shared pointer, so that the suite can drop its hold on the channel at a
    // chosen moment, before the server goes.
    channel_ = new std::shared_ptr<grpc::Channel>(server_->Channel());
  }

  // Takes things down from the client inwards: channel, port, dispatcher, then the store that the
  // registered services share, then the database under it. The directory goes after the simulator
  // and the certificates, whose files lie in it. Static pointers are deleted here by hand because
  // the order matters.
  static void TearDownTestSuite() {
    delete channel_;
    delete server_;
    delete dispatcher_;
    datastore::ClearSecretKey();
    (void)store_->Close();
    store_.reset();
    delete database_;
    delete sim_;
    delete certs_;
    delete dir_;
    config::server_settings.https.cert_pool.reset();
  }

  // Stores an enabled person and returns the id the store gave it. A person thus has two names in
  // these tests: this id in decimal is its identification code at the outside service, while
  // `code`, such as "P-north", is what the access-control system is given. Without a group the
  // person belongs to none.
  static std::uint32_t person(const std::string& code, std::optional<std::uint32_t> group) {
    Rurove::model::User u;
    u.set_code(code);
    u.set_name_first(code);
    u.set_enabled(true);
    if (group) u.add_groups_id(*group);
    return must(datastore::CreateOrUpdateUser(Instance(), u, std::nullopt)).id();
  }
  static datastore::Pool& Instance() { return store_->db(); }

  // A call context carrying the bearer token of user `id` (0: none).
  static std::unique_ptr<grpc::ClientContext> as(std::uint32_t id) {
    // A gRPC client context serves a single call and can be neither copied nor moved, hence a new
    // one on the heap each time. In `as(id).get()` the temporary lives to the end of the full
    // expression, which covers a blocking call; it would not cover an asynchronous one.
    auto context = std::make_unique<grpc::ClientContext>();
    if (id != 0)
      context->AddMetadata("authorization", "Bearer " + server::IssueToken(std::to_string(id), kTokenKey).value());
    return context;
  }

  // The simulator's call log from now on.
  struct Mark {
    // The length of the log when the mark was taken; since() returns what was appended after it,
    // and "" when nothing was. substr throws when the position lies past the end, so a mark must
    // not be used on a log that is shorter than it was.
    std::size_t at;
    std::string since() const { return sim_->Log().substr(at); }
  };
  static Mark mark() { return {sim_->Log().size()}; }

  // One REST request through a listener's tree with the gateway over the test's dispatcher.
  static passthrough_testing::Answer rest(std::uint32_t caller, std::string method, const std::string& target,
                                          std::string body = "") {
    // The same token as as() makes, here as the value of the header; caller 0 sends an empty one.
    const std::string authorization =
        caller == 0 ? "" : "Bearer " + server::IssueToken(std::to_string(caller), kTokenKey).value();
    return passthrough_testing::Rest(dispatcher_, authorization, std::move(method), target, std::move(body));
  }

  // Each call makes a new stub on the shared channel. The stub is a temporary too and lives until
  // the blocking call made on it has returned.
  static auto identifications() { return api::Identifications::NewStub(*channel_); }
  static auto fingerprints() { return api::Fingerprints::NewStub(*channel_); }
  static auto tags() { return api::Tags::NewStub(*channel_); }
  static auto passwords() { return api::Passwords::NewStub(*channel_); }
  static auto images() { return api::Images::NewStub(*channel_); }

  // The server's own login, which asks the outside service for the password.
  static grpc::StatusCode login(const std::string& username, const std::string& password) {
    // Sent without a token, since a login is how one is obtained. Because the password is judged
    // by the outside service, the status shows from the client's side which password is stored
    // there: OK for the right one, PERMISSION_DENIED for a wrong one.
    Rurove::api::oauth::LoginRequest req;
    req.set_username(username);
    req.set_password(password);
    Rurove::api::oauth::LoginResponse reply;
    return Rurove::api::oauth::Oauth::NewStub(*channel_)->Login(as(0).get(), req, &reply).error_code();
  }

  // Raw pointers rather than objects, so that set-up and teardown decide the order of construction
  // and destruction; destructors of static objects would run at process exit.
  static inline fixtures::TempDir* dir_ = nullptr;
  static inline fixtures::Certificates* certs_ = nullptr;
  static inline fixtures::Simulator* sim_ = nullptr;
  static inline datastore::testing::TestDatabase* database_ = nullptr;
  static inline std::shared_ptr<datastore::Store> store_;
  static inline server::Dispatcher* dispatcher_ = nullptr;
  static inline server::GrpcTestPort* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  static inline std::uint32_t north_ = 0, south_ = 0, supervisor_ = 0, inside_ = 0, outside_ = 0;
  // A supervisor (profile 2: "users" in full) that belongs to no user group.
  static inline std::uint32_t groupless_ = 0;
  static constexpr std::uint32_t kAdmin = 1;  // the seeded administrator
};

// Every service answers through the server as the outside service does; password texts never
// come back.
TEST_F(Passthrough, EachServiceForwardsAndPasswordsComeBackBlank) {
  const std::string code = std::to_string(inside_);
  {
    api::SetIdentificationRequest req;
    req.set_code(code);
    // The code stands both in the request, where it names the person, and in the record itself.
    req.mutable_data()->set_code(code);
    (*req.mutable_data()->mutable_custom_string())["badge"] = "blue";
    api::SetIdentificationResponse reply;
    ASSERT_TRUE(identifications()->SetIdentification(as(kAdmin).get(), req, &reply).ok());
  }
  {
    // Two fingers are created and one is deleted below, so the identification read further down
    // must hold exactly one fingerprint. That shows that the delete by finger removed one of them
    // and spared the other.
    for (rm::Finger finger : {rm::LEFT_INDEX, rm::RIGHT_THUMB}) {
      api::CreateFingerprintRequest req;
      req.set_code(code);
      req.mutable_fingerprint()->set_finger(finger);
      // The accessor ends in an underscore because `template` is a C++ keyword; the protobuf
      // generator renames such fields.
      req.mutable_fingerprint()->set_template_("template-bytes");
      api::CreateFingerprintResponse reply;
      ASSERT_TRUE(fingerprints()->CreateFingerprint(as(kAdmin).get(), req, &reply).ok());
    }
    api::DeleteFingerprintFingerRequest del;
    del.set_code(code);
    del.set_finger(rm::RIGHT_THUMB);
    google::protobuf::Empty empty;
    EXPECT_TRUE(fingerprints()->DeleteFingerprintFinger(as(kAdmin).get(), del, &empty).ok());
  }
  {
    api::CreatePasswordRequest req;
    req.set_code(code);
    req.mutable_password()->set_username("door");
    req.mutable_password()->set_password("s3cret");
    api::CreatePasswordResponse reply;
    ASSERT_TRUE(passwords()->CreatePassword(as(kAdmin).get(), req, &reply).ok());
    // The request carried "s3cret", so an empty text here shows that the reply to a write is
    // blanked as well, not just the replies to reads.
    EXPECT_EQ(reply.data().password(), "");
    api::GetPasswordsRequest list;
    list.set_code(code);
    api::GetPasswordsResponse got;
    ASSERT_TRUE(passwords()->GetPasswords(as(kAdmin).get(), list, &got).ok());
    ASSERT_EQ(got.data_size(), 1);
    EXPECT_EQ(got.data(0).username(), "door");
    EXPECT_EQ(got.data(0).password(), "");
  }
  {
    // Reads the person back whole. The password sits deeper here than in GetPasswords, inside the
    // credentials of the record, and is still blank, while the fingerprint's template comes back
    // as it was sent.
    api::GetIdentificationRequest req;
    req.set_code(code);
    api::GetIdentificationResponse reply;
    ASSERT_TRUE(identifications()->GetIdentification(as(kAdmin).get(), req, &reply).ok());
    EXPECT_EQ(reply.data().custom_string().at("badge"), "blue");
    ASSERT_EQ(reply.data().credentials().fingerprints_size(), 1);
    EXPECT_EQ(reply.data().credentials().fingerprints(0).template_(), "template-bytes");
    ASSERT_EQ(reply.data().credentials().passwords_size(), 1);
    EXPECT_EQ(reply.data().credentials().passwords(0).password(), "");
  }
  {
    // A status of the outside service passes through unchanged.
    api::GetTagRequest req;
    req.set_code(code);
    // No tag has been written for this person yet, so index 7 does not exist. The server has
    // accepted the same caller and code in the calls above, so this NOT_FOUND is the outside
    // service's and not the server's own "User not found".
    req.set_index(7);
    api::GetTagResponse reply;
    const grpc::Status s = tags()->GetTag(as(kAdmin).get(), req, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND) << s.error_message();
  }
  {
    google::protobuf::Empty none;
    api::GetIdentificationsSummaryCredentialsResponse all;
    EXPECT_TRUE(identifications()->GetIdentificationsSummaryCredentials(as(kAdmin).get(), none, &all).ok());
    // At least the identification written at the start of this test is there.
    EXPECT_GT(all.data_size(), 0);
  }
  {
    // Images carry no person: the file lands in the service's own folder.
    api::SaveImage2FileRequest req;
    req.mutable_image()->set_format(rm::FINGER_RAW);
    // Four bytes for an image of 2 by 2. None of them is zero: a zero byte would end the C string
    // and shorten the data, both here and in the comparison below.
    req.mutable_image()->set_data("\x01\x02\x03\x04");
    req.mutable_image()->set_width(2);
    req.mutable_image()->set_height(2);
    // A relative path; the file is read back from the `files` folder under the simulator's data.
    req.set_path("saved.raw");
    google::protobuf::Empty empty;
    const grpc::Status s = images()->SaveImage2File(as(kAdmin).get(), req, &empty);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(fixtures::ReadFile(sim_->data() / "files" / "saved.raw"), "\x01\x02\x03\x04");
  }
}

// Calls BlankPasswords directly on a list reply, where a password lies under a repeated record and
// its credentials. The user name has to survive, because a password written back without a text is
// matched to the stored one by it.
TEST_F(Passthrough, BlankingReachesEveryNestedPassword) {
  api::GetIdentificationsResponse reply;
  for (int i = 0; i < 2; ++i) {
    auto* p = reply.add_data()->mutable_credentials()->add_passwords();
    p->set_username("u");
    p->set_password("clear");
  }
  rurivuruz::BlankPasswords(reply);
  for (const auto& id : reply.data()) {
    EXPECT_EQ(id.credentials().passwords(0).password(), "");
    EXPECT_EQ(id.credentials().passwords(0).username(), "u");
  }
}

// Without a token, or for a person the caller may not address, the outside service hears
// nothing, not even the ping.
TEST_F(Passthrough, RefusedCallsReachNothing) {
  const std::string inside = std::to_string(inside_), outside = std::to_string(outside_);
  // The spellings test that a code is taken as one exact decimal form. 4294967297 is 2^32 + 1: cut
  // to 32 bits it would become 1, the administrator's id. A leading zero must not be accepted as a
  // second spelling of inside_, and "0x10" must not be read as 16. `want` holds for all three
  // calls made per case.
  struct Case {
    std::string name;
    std::uint32_t caller;
    std::string code;
    grpc::StatusCode want;
  } cases[] = {
      {"no token", 0, inside, grpc::StatusCode::UNAUTHENTICATED},
      {"another group's person", supervisor_, outside, grpc::StatusCode::NOT_FOUND},
      {"no such person", kAdmin, "4000000", grpc::StatusCode::NOT_FOUND},
      {"octal spelling of a person", kAdmin, "0" + inside, grpc::StatusCode::NOT_FOUND},
      {"hexadecimal", kAdmin, "0x10", grpc::StatusCode::NOT_FOUND},
      {"not digits", kAdmin, "ABC", grpc::StatusCode::NOT_FOUND},
      {"empty", kAdmin, "", grpc::StatusCode::NOT_FOUND},
      {"above 32 bits", kAdmin, "4294967297", grpc::StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a call that got through is reported under the case that made
    // it.
    const Mark m = mark();
    api::UpdatePasswordRequest set;
    set.set_code(c.code);
    set.mutable_password()->set_password("take-over");
    api::UpdatePasswordResponse set_reply;
    EXPECT_EQ(passwords()->UpdatePassword(as(c.caller).get(), set, &set_reply).error_code(), c.want);
    api::SetIdentificationsRequest many;
    // The first entry is a person whom the callers with a token may address, the second is the
    // refused one. The whole list must fail, and the empty log below shows that the first entry
    // was not sent on alone.
    many.add_data()->set_code(inside);
    many.add_data()->set_code(c.code);
    api::SetIdentificationsResponse many_reply;
    EXPECT_EQ(identifications()->SetIdentifications(as(c.caller).get(), many, &many_reply).error_code(), c.want);
    api::DeleteTagsRequest del;
    del.set_code(c.code);
    google::protobuf::Empty empty;
    EXPECT_EQ(tags()->DeleteTags(as(c.caller).get(), del, &empty).error_code(), c.want);
    EXPECT_EQ(m.since(), "");
  }
  // Images need a token too.
  const Mark m = mark();
  // The request is left empty: the missing token is to be answered before the image is looked at.
  api::ConvertImage2RAWRequest img;
  api::ConvertImage2RAWResponse img_reply;
  EXPECT_EQ(images()->ConvertImage2RAW(as(0).get(), img, &img_reply).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(m.since(), "");
}

// The supervisor reaches the persons of its group, and lists show only them.
TEST_F(Passthrough, ACallerSeesThePersonsOfItsGroups) {
  // The administrator writes an identification for both persons, so that the full list holds one
  // the supervisor may see and one it may not.
  for (std::uint32_t id : {inside_, outside_}) {
    api::SetIdentificationRequest req;
    req.set_code(std::to_string(id));
    api::SetIdentificationResponse reply;
    ASSERT_TRUE(identifications()->SetIdentification(as(kAdmin).get(), req, &reply).ok());
  }
  api::GetIdentificationRequest one;
  one.set_code(std::to_string(inside_));
  api::GetIdentificationResponse got;
  EXPECT_TRUE(identifications()->GetIdentification(as(supervisor_).get(), one, &got).ok());

  // Generic, as it serves both the full list and the summary of codes, whose replies are different
  // types with the same `data` and `code`.
  auto codes = [](const auto& reply) {
    std::vector<std::string> out;
    for (const auto& d : reply.data()) out.push_back(d.code());
    return out;
  };
  rm::Query all;
  api::GetIdentificationsResponse admin_list, supervisor_list;
  ASSERT_TRUE(identifications()->GetIdentifications(as(kAdmin).get(), all, &admin_list).ok());
  ASSERT_TRUE(identifications()->GetIdentifications(as(supervisor_).get(), all, &supervisor_list).ok());
  EXPECT_THAT(codes(admin_list), ::testing::IsSupersetOf({std::to_string(inside_), std::to_string(outside_)}));
  // Exactly one entry. The supervisor is in the same group but has no identification at the
  // outside service. The round-trip test adds another person to this group, with an
  // identification, so it has to stay behind this one.
  EXPECT_THAT(codes(supervisor_list), ::testing::ElementsAre(std::to_string(inside_)));
  // The records left out of the page are taken off the total too. If the administrator sees 3
  // records with a total of 3, two of them are cut for the supervisor and its total must be 3 - (3
  // - 1) = 1.
  EXPECT_EQ(supervisor_list.total(), admin_list.total() - (admin_list.data_size() - 1));

  google::protobuf::Empty none;
  api::GetIdentificationsSummaryCredentialCodesResponse summary;
  ASSERT_TRUE(identifications()->GetIdentificationsSummaryCredentialCodes(as(supervisor_).get(), none, &summary).ok());
  // Each leaves the number of entries open and asks that none belongs to another person.
  EXPECT_THAT(codes(summary), ::testing::Each(std::to_string(inside_)));
}

// A caller that may read no user group reaches nobody: a supervisor in no group, holding
// "users" in full, cannot replace the administrator's password at the outside service and so
// log in as the administrator, over gRPC or REST; its lists come back empty.
TEST_F(Passthrough, ACallerWithoutAReadableGroupReachesNobody) {
  const std::string admin = std::to_string(kAdmin);
  {
    // The administrator's identification, whole and with no credential yet.
    api::SetIdentificationRequest whole;
    // Writes the record before the password, so that the password created next stands at index 0,
    // the index both takeover attempts aim at.
    whole.set_code(admin);
    whole.mutable_data()->set_code(admin);
    api::SetIdentificationResponse set;
    ASSERT_TRUE(identifications()->SetIdentification(as(kAdmin).get(), whole, &set).ok());
    api::CreatePasswordRequest req;
    req.set_code(admin);
    req.mutable_password()->set_username("admin");
    req.mutable_password()->set_password("admin-secret");
    api::CreatePasswordResponse reply;
    ASSERT_TRUE(passwords()->CreatePassword(as(kAdmin).get(), req, &reply).ok());
  }
  // Without this login the refusals at the end of the test would prove little: it shows that the
  // password is stored and that the administrator can log in with it.
  ASSERT_EQ(login("admin", "admin-secret"), grpc::StatusCode::OK);

  {
    const Mark m = mark();
    api::UpdatePasswordRequest req;
    req.set_code(admin);
    req.set_index(0);
    req.mutable_password()->set_username("admin");
    req.mutable_password()->set_password("taken-over-grpc");
    api::UpdatePasswordResponse reply;
    // The caller's profile allows the method, so the refusal must come from the person lying out
    // of reach. The message is checked as well as the code, since NOT_FOUND alone could also be
    // the outside service's answer, and the mark confirms that it was not asked.
    const grpc::Status s = passwords()->UpdatePassword(as(groupless_).get(), req, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "User not found");
    EXPECT_EQ(m.since(), "");
  }
  {
    const Mark m = mark();
    // The same attempt by the REST route, with the index in the path and a text of its own, so
    // that the logins at the end can tell which of the two got through.
    const auto r = rest(groupless_, "PUT", "/api/v1/identifications/" + admin + "/passwords/0",
                        R"({"username":"admin","password":"taken-over-rest"})");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_THAT(r.body, HasSubstr("User not found"));
    EXPECT_EQ(m.since(), "");
  }
  // Not even its own person is within reach.
  {
    api::GetIdentificationRequest req;
    req.set_code(std::to_string(groupless_));
    api::GetIdentificationResponse reply;
    EXPECT_EQ(identifications()->GetIdentification(as(groupless_).get(), req, &reply).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }

  // Lists: the outside service answers, the caller sees no one.
  rm::Query all;
  // The administrator's list is read first to show that the outside service has something to cut;
  // otherwise the empty list for the groupless caller would say nothing.
  api::GetIdentificationsResponse admin_list, list;
  ASSERT_TRUE(identifications()->GetIdentifications(as(kAdmin).get(), all, &admin_list).ok());
  ASSERT_GT(admin_list.data_size(), 0);
  ASSERT_TRUE(identifications()->GetIdentifications(as(groupless_).get(), all, &list).ok());
  EXPECT_EQ(list.data_size(), 0);
  google::protobuf::Empty none;
  api::GetIdentificationsSummaryCredentialCodesResponse summary;
  ASSERT_TRUE(identifications()->GetIdentificationsSummaryCredentialCodes(as(groupless_).get(), none, &summary).ok());
  EXPECT_EQ(summary.data_size(), 0);
  const auto listed = rest(groupless_, "GET", "/api/v1/identifications");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // An empty list is answered with 200, not with an error, so the body is searched for the key
  // that a record would bring along.
  EXPECT_THAT(listed.body, ::testing::Not(HasSubstr("\"code\"")));

  // The administrator's password is the one it was.
  EXPECT_EQ(login("admin", "taken-over-grpc"), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(login("admin", "taken-over-rest"), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(login("admin", "admin-secret"), grpc::StatusCode::OK);
}

// The routes of the five services over REST: what is decoded, refused before forwarding, or
// answered by the outside service.
TEST_F(Passthrough, RestRoutesDecodeAsTheirRulesSay) {
  const std::string p = "/api/v1/identifications/" + std::to_string(inside_);
  // Puts the person into a known state for the table: a record with a custom field and no
  // credentials, so the rows that name a fingerprint or a finger find none. The unknown key must
  // be ignored, not refused.
  ASSERT_EQ(rest(kAdmin, "POST", p, R"({"customString":{"k":"v"},"unknownKey":1})").status, 200);
  // A path index follows C's number prefixes: 0x10 is 16 and 010 is 8, and both are forwarded and
  // answered 404 because there is no such fingerprint. 08 is no octal number and gets 400 before
  // anything is sent. 4294967296 is one more than the largest 32-bit value. In the query, by
  // contrast, a limit of 0x10 is refused.
  struct Row {
    std::string name;
    std::uint32_t caller;
    std::string method, target, body;
    int status;
    std::string body_has;   // a part of the answer's body
    std::string forwarded;  // the method the simulator must log; empty: it hears nothing
  } rows[] = {
      {"list with paging", kAdmin, "GET", "/api/v1/identifications?limit=10&page=2&columns=x", "", 200, "\"total\"",
       "GetIdentifications"},
      {"hexadecimal limit", kAdmin, "GET", "/api/v1/identifications?limit=0x10", "", 400, "", ""},
      {"limit twice", kAdmin, "GET", "/api/v1/identifications?limit=1&limit=2", "", 400, "", ""},
      {"filters in the query", kAdmin, "GET", "/api/v1/identifications?filters=a", "", 400, "", ""},
      {"summary over all", kAdmin, "GET", "/api/v1/identifications/summary/all?x=1", "", 200, "\"data\"",
       "GetIdentificationsSummaryCredentials"},
      {"summary by code", kAdmin, "GET", "/api/v1/identifications/summary/code", "", 200, "\"data\"",
       "GetIdentificationsSummaryCredentialCodes"},
      {"summary is no person", kAdmin, "GET", "/api/v1/identifications/summary", "", 404, "User not found", ""},
      {"one identification", kAdmin, "GET", p, "", 200, "\"k\"", "GetIdentification"},
      {"malformed body", kAdmin, "POST", "/api/v1/identifications", "{bad", 400, "", ""},
      {"empty list", kAdmin, "POST", "/api/v1/identifications", "", 200, "", "SetIdentifications"},
      {"index 0x10", kAdmin, "GET", p + "/fingerprints/0x10", "", 404, "", "GetFingerprint"},
      {"index 010", kAdmin, "GET", p + "/fingerprints/010", "", 404, "", "GetFingerprint"},
      {"index 08", kAdmin, "GET", p + "/fingerprints/08", "", 400, "type mismatch, parameter: index", ""},
      {"index above 32 bits", kAdmin, "GET", p + "/tags/4294967296", "", 400, "type mismatch, parameter: index", ""},
      {"finger by name", kAdmin, "DELETE", p + "/fingerprints/finger/LEFT_INDEX", "", 404, "",
       "DeleteFingerprintFinger"},
      {"finger by number", kAdmin, "DELETE", p + "/fingerprints/finger/0x7", "", 404, "", "DeleteFingerprintFinger"},
      {"finger in lower case", kAdmin, "DELETE", p + "/fingerprints/finger/left_index", "", 400, "is not valid", ""},
      {"finger 11", kAdmin, "DELETE", p + "/fingerprints/finger/11", "", 400, "is not valid", ""},
      {"tag without a body", kAdmin, "POST", p + "/tags", "", 400, "tag", ""},
      {"password created", kAdmin, "POST", p + "/passwords", R"({"username":"rest","password":"pw"})", 200,
       "\"password\":\"\"", "CreatePassword"},
      {"password without a body", kAdmin, "POST", p + "/passwords", "", 400, "password is required", ""},
      {"password without its text", kAdmin, "POST", p + "/passwords", R"({"username":"rest"})", 400,
       "password.password is required", ""},
      {"password of an empty text", kAdmin, "POST", p + "/passwords", R"({"username":"rest","password":""})", 400,
       "password.password is required", ""},
      {"password changed without its text", kAdmin, "PUT", p + "/passwords/0", R"({"username":"other"})", 400,
       "password.password is required", ""},
      {"passwords deleted", kAdmin, "DELETE", p + "/passwords", "", 200, "{}", "DeletePasswords"},
      {"image body malformed", kAdmin, "POST", "/api/v1/images/raw", "[1]", 400, "", ""},
      {"no token", 0, "GET", "/api/v1/identifications", "", 401, "", ""},
      {"no token, a person", 0, "GET", p + "/tags", "", 401, "", ""},
      {"another group's person", supervisor_, "GET",
       "/api/v1/identifications/" + std::to_string(outside_) + "/passwords", "", 404, "User not found", ""},
      {"the supervisor's own group", supervisor_, "GET", p + "/passwords", "", 200, "", "GetPasswords"},
  };
  // The rows run in order against one person: "password created" leaves a password that "passwords
  // deleted" removes later, and the refused rows between them must change nothing. A row that
  // writes has to be placed with the rows after it in mind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Mark m = mark();
    const auto r = rest(row.caller, row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    // An empty body_has is part of every string, so such a row checks the status and the log
    // alone.
    EXPECT_THAT(r.body, HasSubstr(row.body_has));
    // The slash before and the space after the name make the match exact: "/GetIdentifications "
    // does not match a logged GetIdentificationsSummaryCredentials. The log may hold other calls
    // beside it, so the name is searched for and not compared with the whole.
    if (row.forwarded.empty())
      EXPECT_EQ(m.since(), "");
    else
      EXPECT_THAT(m.since(), HasSubstr("/" + row.forwarded + " "));
  }
}

// Replies carry no password texts, so a client's round trip (read the identification, edit it,
// write it back) sends its passwords without texts: they keep what is stored, and the person
// still logs in. A password of a user name the identification did not have gets none.
TEST_F(Passthrough, AnIdentificationReadEditedAndWrittenBackKeepsItsPasswords) {
  using nlohmann::json;
  // A person of its own, with an account whose user name is that of one of the passwords written
  // below. The server's login can therefore be used as the final check.
  const std::uint32_t id = person("P-round-trip", north_);
  Rurove::model::UserAccount account;
  account.set_id(id);
  account.set_profile_id(2);
  account.set_policy_id(1);
  account.set_username("roundtrip");
  must(datastore::CreateOrUpdateUserAccount(Instance(), account, std::nullopt));
  const std::string code = std::to_string(id);
  const std::string path = "/api/v1/identifications/" + code;
  const auto written = rest(kAdmin, "POST", path,
                            R"({"customString":{"badge":"blue"},"credentials":{"passwords":[)"
                            R"({"username":"roundtrip","password":"pw-one"},)"
                            R"({"username":"door","domain":"site","password":"pw-door"}]}})");
  ASSERT_EQ(written.status, 200) << written.body;
  // Confirms the starting point: the text sent with the first write is the one that logs in.
  ASSERT_EQ(login("roundtrip", "pw-one"), grpc::StatusCode::OK);

  // The password check at the service itself, for the user names the login does not use.
  auto at_service = [&](const std::string& username, const std::string& password) {
    api::PasswordCheckCodeRequest req;
    req.set_code(code);
    req.set_username(username);
    req.set_password(password);
    google::protobuf::Empty none;
    grpc::ClientContext context;
    return api::Credentials::NewStub(sim_->Channel())->PasswordCheckCode(&context, req, &none).error_code();
  };
  using Edit = std::function<void(json&)>;
  // The steps build on each other: each one reads the record the step before it left. The third
  // changes "roundtrip" to pw-two, so the fourth expects pw-two and no longer pw-one. A step put
  // in between must keep the texts that later checks name.
  const struct Step {
    std::string name;
    bool as_list;  // POST /api/v1/identifications with the record in a list
    Edit edit;
    std::vector<std::tuple<std::string, std::string, grpc::StatusCode>> checks;
  } steps[] = {
      {"one identification, a field edited",
       false,
       [](json& d) { d["customString"]["badge"] = "green"; },
       {{"roundtrip", "pw-one", grpc::StatusCode::OK}, {"door", "pw-door", grpc::StatusCode::OK}}},
      {"the list of identifications",
       true,
       [](json& d) { d["customString"]["badge"] = "red"; },
       {{"roundtrip", "pw-one", grpc::StatusCode::OK}, {"door", "pw-door", grpc::StatusCode::OK}}},
      {"a new text replaces the stored one",
       false,
       [](json& d) {
         // Gives a text to one password and leaves "door" blank, so a single write has to mix a
         // new text with a stored one.
         for (json& p : d["credentials"]["passwords"])
           if (p["username"] == "roundtrip") p["password"] = "pw-two";
       },
       {{"roundtrip", "pw-one", grpc::StatusCode::NOT_FOUND},
        {"roundtrip", "pw-two", grpc::StatusCode::OK},
        {"door", "pw-door", grpc::StatusCode::OK}}},
      {"a new user name gets no text",
       true,
       [](json& d) {
         // An entry with a user name and no password key. The checks try the texts of the other
         // two passwords, as neither may be borrowed for a name that had none stored.
         d["credentials"]["passwords"].push_back({{"username", "newcomer"}});
       },
       {{"newcomer", "pw-door", grpc::StatusCode::NOT_FOUND},
        {"newcomer", "pw-two", grpc::StatusCode::NOT_FOUND},
        {"roundtrip", "pw-two", grpc::StatusCode::OK},
        {"door", "pw-door", grpc::StatusCode::OK}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto got = rest(kAdmin, "GET", path);
    ASSERT_EQ(got.status, 200) << got.body;
    json data = json::parse(got.body).at("data");
    ASSERT_FALSE(data["credentials"]["passwords"].empty()) << got.body;
    // value() gives "" for a key that is absent, so a blank text and a left-out one both pass.
    for (const json& p : data["credentials"]["passwords"]) EXPECT_EQ(p.value("password", ""), "") << got.body;
    step.edit(data);
    const Mark m = mark();
    // The list route wants the record inside {"data": [...]}, while the route of one person takes
    // the bare record as its body. Either way the edited copy of the reply is sent, blank
    // passwords included.
    const auto put = step.as_list
                         ? rest(kAdmin, "POST", "/api/v1/identifications", json{{"data", json::array({data})}}.dump())
                         : rest(kAdmin, "POST", path, data.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    // The stored record is read before the write goes on.
    const std::string seen = m.since();
    // The trailing space keeps "/GetIdentification " from matching GetIdentifications.
    const auto read = seen.find("/GetIdentification ");
    ASSERT_NE(read, std::string::npos) << seen;
    // The search starts at the read, so a write logged earlier is not found and the order is
    // checked along with the call. Reading later would be of no use: the write would already have
    // gone out without the stored texts.
    EXPECT_NE(seen.find(step.as_list ? "/SetIdentifications " : "/SetIdentification ", read), std::string::npos)
        << seen;
    for (const auto& [username, password, want] : step.checks)
      EXPECT_EQ(at_service(username, password), want) << username << " / " << password;
  }
  // The last word is the server's own login: it accepts the text that the third step set and the
  // fourth left alone.
  EXPECT_EQ(login("roundtrip", "pw-two"), grpc::StatusCode::OK);
}

// A stopped service answers UNAVAILABLE; once it is back, the next call connects afresh.
TEST_F(Passthrough, AStoppedServiceIsUnavailableUntilItIsBack) {
  // Names no person, so no check on a person can answer in place of the outside service.
  auto summary = [] {
    google::protobuf::Empty none;
    api::GetIdentificationsSummaryCredentialsResponse reply;
    return identifications()->GetIdentificationsSummaryCredentials(as(kAdmin).get(), none, &reply);
  };
  // Makes a call first so that the connection has been in use when the service stops; what follows
  // is then the loss of a connection and not a first attempt to connect.
  ASSERT_TRUE(summary().ok());
  // Copied before the simulator is deleted, as the path is read from that object.
  const std::filesystem::path data = sim_->data();
  delete sim_;
  // Should the test end before the restart, TearDownTestSuite deletes a null pointer, which does
  // nothing, and not the same object twice.
  sim_ = nullptr;
  const grpc::Status down = summary();
  // EXPECT and not ASSERT, so that a failure here still reaches the restart below: the tests that
  // follow share this simulator.
  EXPECT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE) << down.error_message();
  // The gateway turns UNAVAILABLE into HTTP 503.
  EXPECT_EQ(rest(kAdmin, "GET", "/api/v1/identifications/summary/all").status, 503);
  // The same certificates and folder as before, so the server's connection still trusts the
  // service and the records of the earlier tests are kept.
  sim_ = new fixtures::Simulator(*certs_, data, "");
  // One call and no retry: the first one after the restart has to succeed.
  const grpc::Status up = summary();
  EXPECT_TRUE(up.ok()) << up.error_message();
}

// The card mirror after CreateTag and UpdateTag.
TEST_F(Passthrough, TagsAreMirroredToTheAccessControlSystem) {
  Seen seen;
  syncer::ScopedConnector connector("sqlserver",
                                    [&](const syncer::Connection&) -> syncer::Result<std::unique_ptr<syncer::Data>> {
                                      return std::make_unique<StandIn>(seen);
                                    });
  const std::string code = std::to_string(inside_);
  // Sends a card with the given number and returns the status. A caller that does not need the
  // reply leaves it out, and a local one takes it.
  auto create = [&](const std::string& number, api::CreateTagResponse* reply = nullptr) {
    api::CreateTagRequest req;
    req.set_code(code);
    req.mutable_tag()->set_type(rm::CARD);
    req.mutable_tag()->set_number(number);
    api::CreateTagResponse ignored;
    return tags()->CreateTag(as(kAdmin).get(), req, reply ? reply : &ignored);
  };
  // Asks for the person's tags through the server, which forwards the question, so the numbers are
  // those the outside service holds.
  auto stored = [&] {
    api::GetTagsRequest req;
    req.set_code(code);
    api::GetTagsResponse reply;
    EXPECT_TRUE(tags()->GetTags(as(kAdmin).get(), req, &reply).ok());
    std::vector<std::string> numbers;
    for (const auto& t : reply.data()) numbers.push_back(t.number());
    return numbers;
  };

  // No enabled synchronisation: nothing is opened, the reply is the service's.
  {
    // The synchronisation runs from the access-control database into the local store, so its
    // source is where a mirrored card goes. It starts disabled, and a disabled one must not count
    // as a target.
    Rurove::model::Synchronization off;
    off.set_code("off");
    off.set_enabled(false);
    off.set_target(datastore::kLocalStoreID);
    Rurove::model::Database source;
    source.set_type(Rurove::model::MSSQL);
    source.set_code("acs");
    source.set_host("acs.invalid");
    source.set_port(1433);
    source.set_database("acs");
    source.set_username("sa");
    // The source has to be stored first, because the synchronisation refers to it by the id that
    // the store returns.
    off.set_source(must(datastore::CreateOrUpdateVezDB(Instance(), source, std::nullopt)).id());
    must(datastore::CreateOrUpdateSync(Instance(), off, std::nullopt));
    api::CreateTagResponse reply;
    ASSERT_TRUE(create("1001", &reply).ok());
    EXPECT_EQ(reply.data().number(), "1001");
    // Zero connections opened, not merely zero cards written: without an enabled synchronisation
    // the target is not even contacted.
    EXPECT_EQ(seen.opened, 0);

    // The code and the flag change while the source and the target stay, so the same stored
    // database now serves an enabled synchronisation.
    off.set_code("on");
    off.set_enabled(true);
    must(datastore::CreateOrUpdateSync(Instance(), off, std::nullopt));
  }

  // With the target: the card as sent goes to the person's code; the target is closed.
  ASSERT_TRUE(create("1002").ok());
  // One card and not two: 1001, created while no synchronisation was enabled, is not sent on
  // afterwards.
  ASSERT_EQ(seen.cards.size(), 1u);
  // The access-control system gets the person's own code from the store and not the decimal id
  // that the request carried.
  EXPECT_EQ(seen.cards[0].first, "P-north");
  EXPECT_EQ(seen.cards[0].second.number(), "1002");
  {
    api::UpdateTagRequest req;
    req.set_code(code);
    // Index 0 exists, as two tags have been created above. The mirror must receive the new number,
    // 1003, as an additional call.
    req.set_index(0);
    req.mutable_tag()->set_type(rm::CARD);
    req.mutable_tag()->set_number("1003");
    api::UpdateTagResponse reply;
    ASSERT_TRUE(tags()->UpdateTag(as(kAdmin).get(), req, &reply).ok());
    ASSERT_EQ(seen.cards.size(), 2u);
    EXPECT_EQ(seen.cards[1].second.number(), "1003");
  }
  EXPECT_EQ(seen.opened, seen.closed);

  // A failing target: the tag is stored, the caller is told it did not reach the system.
  seen.refuse = "cannot get id user for card create: cannot get user row: no rows in result set";
  // The outside service stores the tag before the mirror is tried, so a failing target cannot undo
  // it. The caller gets INTERNAL with a text that says both: that the tag is stored, and why the
  // target refused. The list read below must contain 1004, and the connection must be closed on
  // this path too.
  const grpc::Status failed = create("1004");
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(failed.error_message(), HasSubstr("is stored but not written to the access-control system"));
  EXPECT_THAT(failed.error_message(), HasSubstr(seen.refuse));
  EXPECT_THAT(stored(), ::testing::Contains("1004"));
  EXPECT_EQ(seen.opened, seen.closed);

  // A create without a tag is refused before anything is stored.
  const Mark m = mark();
  // A code and no tag. The person is valid and within reach, so what is refused is the missing
  // tag, and the mark shows that this happens before anything is forwarded.
  api::CreateTagRequest empty;
  empty.set_code(code);
  api::CreateTagResponse reply;
  EXPECT_EQ(tags()->CreateTag(as(kAdmin).get(), empty, &reply).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(m.since(), "");
}

}  // namespace
