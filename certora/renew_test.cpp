#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "certora/certs.h"
#include "certora/testing.h"
#include "tests/fixtures/tempdir.h"

namespace {

using certora::testing::Request;
using certora::testing::StubServer;
using certora::testing::Unbase64;
using json = nlohmann::json;

constexpr const char* kKeyHex = "00112233445566778899AABBCCDDEEFF";

std::string hmacHex(const std::string& keyHex, const std::string& data) {
  std::vector<unsigned char> key;
  for (std::size_t i = 0; i < keyHex.size(); i += 2) key.push_back(std::stoi(keyHex.substr(i, 2), nullptr, 16));
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The sign request inside an authsign body.
json signRequestOf(const Request& r) {
  return json::parse(Unbase64(json::parse(r.body).at("request").get<std::string>()));
}

std::unique_ptr<certora::CertManager> newRequest() {
  auto m = certora::NewCSR("gate-01", {"gate-01"}, "Kelda");
  EXPECT_TRUE(m);
  return std::move(*m);
}

certora::Remote remoteFor(const std::string& host) {
  certora::Remote r;
  r.host = host;
  r.auth_key = kKeyHex;
  r.profile = "Rurove";
  r.label = "Rurove";
  r.proxy = [](std::string_view) -> wayfind::Answer { return std::nullopt; };
  return r;
}

// A stub signing service: signs what it gets with a test CA, as CFSSL would answer.
struct SigningStub {
  certora::testing::TestCA ca = certora::testing::MakeTestCA();
  StubServer server{[this](const Request& r) {
    const std::string cert = certora::testing::SignCSR(ca, signRequestOf(r).at("certificate_request"));
    json reply = {
        {"success", true}, {"result", {{"certificate", cert}}}, {"errors", json::array()}, {"messages", json::array()}};
    return StubServer::Reply(200, reply.dump());
  }};
};

TEST(Renew, SendsTheAuthenticatedSignRequest) {
  SigningStub stub;
  auto m = newRequest();
  const auto before = std::time(nullptr);
  auto renewed = m->Renew(remoteFor(stub.server.base()));
  ASSERT_TRUE(renewed) << renewed.error().text;

  auto requests = stub.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/cfssl/authsign");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("connection"), "close");

  // The body: timestamp, token and request, in that order; no remote address.
  auto body = json::parse(r.body);
  EXPECT_TRUE(r.body.starts_with("{\"timestamp\":")) << r.body;
  EXPECT_LT(r.body.find("\"token\""), r.body.find("\"request\""));
  EXPECT_EQ(body.size(), 3u);
  EXPECT_GE(body.at("timestamp").get<long long>(), before);
  EXPECT_LE(body.at("timestamp").get<long long>(), std::time(nullptr));

  // The sign request, byte for byte, and the token over exactly those bytes.
  const std::string request = Unbase64(body.at("request"));
  std::string csr = json(m->Csr()).dump();
  EXPECT_EQ(request, "{\"hosts\":null,\"certificate_request\":" + csr +
                         ",\"profile\":\"Rurove\",\"crl_override\":\"\",\"label\":\"Rurove\","
                         "\"NotBefore\":\"0001-01-01T00:00:00Z\",\"NotAfter\":\"0001-01-01T00:00:00Z\","
                         "\"ReturnPrecert\":false,\"metadata\":null}");
  EXPECT_EQ(Unbase64(body.at("token")), hmacHex(kKeyHex, request));
  const std::string token = body.at("token");
  EXPECT_EQ(token.size(), 44u);  // 32 bytes: padded standard base64
  EXPECT_EQ(token.back(), '=');

  // The answer's certificate is kept.
  EXPECT_TRUE(m->Cert().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(certora::testing::KeyFits(m->Cert(), m->Key()));
}

struct Row {
  const char* name;
  std::string reply;  // raw HTTP reply of the stub
  int code;
  std::string message;  // the error's "message"; with a trailing "*" a prefix
};

std::string jsonReply(const std::string& body) { return StubServer::Reply(200, body); }

TEST(Renew, ErrorRowsOfTheSigningCall) {
  const Row rows[] = {
      {"200 that is no JSON", jsonReply("certificate please"), 7200, "[json.exception.parse_error.101]*"},
      {"success is no boolean", jsonReply(R"({"success":"yes","result":{}})"), 7200, "\"success\" is no boolean"},
      {"errors is no list", jsonReply(R"({"success":false,"errors":{}})"), 7200, "\"errors\" is no list"},
      {"result is text", jsonReply(R"({"success":true,"result":"cert"})"), 7200, "API client JSON config error"},
      {"certificate is a number", jsonReply(R"({"success":true,"result":{"certificate":5}})"), 7200,
       "API client JSON config error"},
      {"no certificate", jsonReply(R"({"success":true,"result":{}})"), 7200, "API client JSON config error"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":", 7300,
       "transfer closed with 89 bytes remaining to read"},
      {"status 500", StubServer::Reply(500, "signer broke", "text/plain"), 7400, "signer broke"},
      {"status 401 with JSON",
       StubServer::Reply(401, R"({"success":false,"errors":[{"code":1000,"message":"bad token"}]})"), 7400,
       R"({"success":false,"errors":[{"code":1000,"message":"bad token"}]})"},
      {"failure with errors",
       jsonReply(R"({"success":false,"result":null,"errors":[{"code":5200,"message":"bad profile"},)"
                 R"({"code":1,"message":"second"}],"messages":[]})"),
       7500, "bad profile"},
      {"failure without errors", jsonReply(R"({"success":false,"result":null,"errors":[],"messages":[]})"), 7500,
       "API client error: Server request failed"},
      {"success but result null", jsonReply(R"({"success":true,"result":null,"errors":[{"code":9,"message":"odd"}]})"),
       7500, "odd"},
      {"null reply", jsonReply("null"), 7500, "API client error: Server request failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StubServer server([&](const Request&) { return row.reply; });
    auto m = newRequest();
    auto renewed = m->Renew(remoteFor(server.base()));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code, row.code);
    auto text = json::parse(renewed.error().text);
    EXPECT_EQ(renewed.error().text, json({{"code", row.code}, {"message", text.at("message")}}).dump())
        << "written without spaces, code first";
    const std::string message = text.at("message");
    if (row.message.ends_with("*")) {
      EXPECT_TRUE(message.starts_with(row.message.substr(0, row.message.size() - 1))) << message;
    } else {
      EXPECT_EQ(message, row.message);
    }
    EXPECT_TRUE(m->Cert().empty());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(Renew, NoServiceAnswering) {
  const int port = certora::testing::UnusedPort();
  auto m = newRequest();
  auto renewed = m->Renew(remoteFor("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().code, 7400);
  const std::string message = json::parse(renewed.error().text).at("message");
  EXPECT_TRUE(
      message.starts_with("failed POST to http://127.0.0.1:" + std::to_string(port) + "/api/v1/cfssl/authsign: "))
      << message;
}

TEST(Renew, AProxyFailureFailsTheCall) {
  StubServer server([](const Request&) { return StubServer::Reply(500, "unreached"); });
  auto m = newRequest();
  auto remote = remoteFor(server.base());
  remote.proxy = [](std::string_view) -> wayfind::Answer { return std::unexpected(wayfind::Error{"no proxy today"}); };
  auto renewed = m->Renew(remote);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(
      renewed.error().text,
      json({{"code", 7400}, {"message", "failed POST to " + server.base() + "/api/v1/cfssl/authsign: no proxy today"}})
          .dump());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Renew, FailuresBeforeAnythingIsSent) {
  StubServer server([](const Request&) { return StubServer::Reply(500, "unreached"); });
  struct Case {
    const char* name;
    std::string auth_key;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"odd number of digits", "00112233445566778899AABBCCDDEEF", 0, "invalid auth key: odd length hex string"},
      {"not hexadecimal", "00112233445566778899AABBCCDDEEFG", 0,
       "invalid auth key: invalid hexadecimal digit at position 31"},
      {"unknown prefix", "vault:ca/key", 0, "unknown key prefix: vault"},
      // Nothing to sign with: the token cannot be computed.
      {"empty key", "", 7100, R"({"code":7100,"message":"the signing key is empty: ssl.authKey must give one"})"},
      {"unset variable", "env:CERTORA_TEST_UNSET_KEY", 7100,
       R"({"code":7100,"message":"the signing key is empty: ssl.authKey must give one"})"},
  };
  ::unsetenv("CERTORA_TEST_UNSET_KEY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newRequest();
    auto remote = remoteFor(server.base());
    remote.auth_key = c.auth_key;
    auto renewed = m->Renew(remote);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code, c.code);
    EXPECT_EQ(renewed.error().text, c.text);
  }

  auto bad = newRequest()->Renew(remoteFor("ftp://ca.example"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "invalid certificate authority address \"ftp://ca.example\": the scheme must be https or http");

  auto noCsr = certora::FromCertificate("")->Renew(remoteFor(server.base()));
  ASSERT_FALSE(noCsr);
  EXPECT_EQ(noCsr.error().text, "no certificate request found");

  EXPECT_TRUE(server.requests().empty());
}

TEST(Renew, AnswersThatAreNoCertificateForTheKey) {
  certora::testing::TestCA ca = certora::testing::MakeTestCA();
  const std::string otherCert = certora::testing::IssueLeaf(ca, {"gate-01"}, {}, 10).first;
  struct Case {
    const char* name;
    std::string certificate;
    std::string text;
  };
  const Case cases[] = {
      {"not PEM", "hello", "the signing service answered no PEM certificate: *"},
      {"another key's certificate", otherCert, "the certificate from the signing service is not for the request's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server([&](const Request&) {
      return jsonReply(json({{"success", true}, {"result", {{"certificate", c.certificate}}}}).dump());
    });
    auto m = newRequest();
    auto renewed = m->Renew(remoteFor(server.base()));
    ASSERT_FALSE(renewed);
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(renewed.error().text.starts_with(c.text.substr(0, c.text.size() - 1))) << renewed.error().text;
    } else {
      EXPECT_EQ(renewed.error().text, c.text);
    }
    EXPECT_TRUE(m->Cert().empty());
  }
}

TEST(Renew, SeveralAddressesAreTriedInOrder) {
  SigningStub good;
  StubServer broken([](const Request&) { return StubServer::Reply(503, "down for maintenance", "text/plain"); });
  const std::string refused = "http://127.0.0.1:" + std::to_string(certora::testing::UnusedPort());

  auto m = newRequest();
  auto renewed = m->Renew(remoteFor(refused + ", " + broken.base() + " ," + good.server.base() + "," + broken.base()));
  ASSERT_TRUE(renewed) << renewed.error().text;
  EXPECT_EQ(broken.requests().size(), 1u);  // the one after the success is not called
  EXPECT_EQ(good.server.requests().size(), 1u);

  // All failing: the last failure is the answer.
  auto again = newRequest();
  auto failed = again->Renew(remoteFor(broken.base() + "," + refused));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      json::parse(failed.error().text).at("message").get<std::string>().starts_with("failed POST to " + refused))
      << failed.error().text;
}

TEST(Renew, GoesThroughTheProxy) {
  // The stub is the proxy: it gets the request with the full URL of a service that need not
  // resolve, and answers for it.
  SigningStub proxy;
  auto m = newRequest();
  auto remote = remoteFor("http://ca.invalid:8888");
  remote.proxy = [&](std::string_view url) -> wayfind::Answer {
    EXPECT_EQ(url, "http://ca.invalid:8888/api/v1/cfssl/authsign");
    return wayfind::ProxyFromText("127.0.0.1:" + std::to_string(proxy.server.port()));
  };
  auto renewed = m->Renew(remote);
  ASSERT_TRUE(renewed) << renewed.error().text;
  ASSERT_EQ(proxy.server.requests().size(), 1u);
  EXPECT_EQ(proxy.server.requests()[0].target, "http://ca.invalid:8888/api/v1/cfssl/authsign");
}

TEST(Renew, TakesTheProxyFromTheEnvironment) {
  SigningStub proxy;
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy.server.port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto m = newRequest();
  auto remote = remoteFor("http://ca.invalid:8888");
  remote.proxy = nullptr;  // the system's: wayfind::GetURL
  auto renewed = m->Renew(remote);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(renewed) << renewed.error().text;
  ASSERT_EQ(proxy.server.requests().size(), 1u);
  EXPECT_EQ(proxy.server.requests()[0].target, "http://ca.invalid:8888/api/v1/cfssl/authsign");
}

struct EndpointCase {
  const char* host;
  bool tls;
  const char* name;
  int port;
  const char* url;
};

TEST(ReadEndpoints, ReadsTheHostSetting) {
  const EndpointCase cases[] = {
      // Without a scheme: https, port 8888 unless given.
      {"ca.example", true, "ca.example", 8888, "https://ca.example:8888/api/v1/cfssl/authsign"},
      {"ca.example:9000", true, "ca.example", 9000, "https://ca.example:9000/api/v1/cfssl/authsign"},
      {"127.0.0.1:9000", true, "127.0.0.1", 9000, "https://127.0.0.1:9000/api/v1/cfssl/authsign"},
      {"[::1]:9000", true, "[::1]", 9000, "https://[::1]:9000/api/v1/cfssl/authsign"},
      {"[::1]", true, "[::1]", 8888, "https://[::1]:8888/api/v1/cfssl/authsign"},
      {"ca.example/sign", true, "ca.example", 8888, "https://ca.example:8888/sign/api/v1/cfssl/authsign"},
      // With one: the scheme's own default port.
      {"https://ca.example", true, "ca.example", 443, "https://ca.example/api/v1/cfssl/authsign"},
      {"https://ca.example:8443/", true, "ca.example", 8443, "https://ca.example:8443/api/v1/cfssl/authsign"},
      {"https://ca.example/prefix/", true, "ca.example", 443, "https://ca.example/prefix/api/v1/cfssl/authsign"},
      {"http://ca.example", false, "ca.example", 80, "http://ca.example/api/v1/cfssl/authsign"},
      {"HTTP://ca.example:8888", false, "ca.example", 8888, "http://ca.example:8888/api/v1/cfssl/authsign"},
      {"  https://ca.example  ", true, "ca.example", 443, "https://ca.example/api/v1/cfssl/authsign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = certora::detail::ReadEndpoints(c.host);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].tls, c.tls);
    EXPECT_EQ((*got)[0].host, c.name);
    EXPECT_EQ((*got)[0].port, c.port);
    EXPECT_EQ((*got)[0].url, c.url);
  }

  auto several = certora::detail::ReadEndpoints(" a.example , http://b.example:1 ");
  ASSERT_TRUE(several);
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[0].url, "https://a.example:8888/api/v1/cfssl/authsign");
  EXPECT_EQ((*several)[1].url, "http://b.example:1/api/v1/cfssl/authsign");
}

TEST(ReadEndpoints, RefusesWhatIsNoAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no certificate authority address is configured (ssl.host)"},
      {"  ", "no certificate authority address is configured (ssl.host)"},
      {"ftp://ca.example",
       "invalid certificate authority address \"ftp://ca.example\": the scheme must be https or http"},
      {"ca.example:port",
       "invalid certificate authority address \"ca.example:port\": "
       "Port number was not a decimal number between 0 and 65535"},
      {"ca.example:0", "invalid certificate authority address \"ca.example:0\": port out of range"},
      {"a.example,,b.example", "invalid certificate authority address \"\": empty address"},
      {"https://user:pw@ca.example",
       "invalid certificate authority address \"https://user:pw@ca.example\": "
       "credentials do not belong in the address"},
      {"https://ca.example/?x=1",
       "invalid certificate authority address \"https://ca.example/?x=1\": "
       "a query or fragment does not belong in the address"},
      {"::1", "invalid certificate authority address \"::1\": an IPv6 address needs brackets"},
      {"bad host", "invalid certificate authority address \"bad host\": Bad hostname"},
  };
  for (const auto& [host, text] : cases) {
    SCOPED_TRACE(host);
    auto got = certora::detail::ReadEndpoints(host);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, text);
  }
}

TEST(ReadAuthKey, TakesTheKeyFromTheSettingItsVariableOrItsFile) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "key", "  00ff10\n");
  ::setenv("CERTORA_TEST_KEY", "A0b1", 1);
  struct Case {
    std::string setting;
    std::vector<std::uint8_t> key;
    const char* error;
  };
  const Case cases[] = {
      {"00FF10", {0x00, 0xff, 0x10}, nullptr},
      {"env:CERTORA_TEST_KEY", {0xa0, 0xb1}, nullptr},
      {"file:" + (dir / "key").string(), {0x00, 0xff, 0x10}, nullptr},
      {"", {}, nullptr},  // empty: refused when the token is made
      {"file:" + (dir / "missing").string(), {}, "cannot read the auth key file *"},
      {"key:00FF", {}, "unknown key prefix: key"},
      {"ABC", {}, "invalid auth key: odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto got = certora::detail::ReadAuthKey(c.setting);
    if (c.error) {
      ASSERT_FALSE(got);
      std::string want = c.error;
      if (want.ends_with("*")) {
        EXPECT_TRUE(got.error().text.starts_with(want.substr(0, want.size() - 1))) << got.error().text;
      } else {
        EXPECT_EQ(got.error().text, want);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.key);
  }
  ::unsetenv("CERTORA_TEST_KEY");
}

}  // namespace
