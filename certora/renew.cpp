// The authenticated signing call of the CFSSL remote API ("/api/v1/cfssl/authsign").

#include <curl/curl.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "certora/certs.h"
#include "certora/ossl.h"
#include "internal/pkg/text/text.h"

namespace certora {
namespace detail {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxReply = 1 << 20;  // a signed certificate is a few kilobytes
constexpr const char* kSignPath = "/api/v1/cfssl/authsign";

// The error codes of the CFSSL API client.
constexpr int kTokenError = 7100;
constexpr int kJsonError = 7200;
constexpr int kIOError = 7300;
constexpr int kHTTPError = 7400;
constexpr int kServerFailed = 7500;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Result<Endpoint> readEndpoint(const std::string& text) {
  auto invalid = [&](const std::string& why) {
    return Fail("invalid certificate authority address " + text::Quote(text) + ": " + why);
  };
  if (text.empty()) return invalid("empty address");

  std::string urlText;
  bool tls = true;
  if (auto sep = text.find("://"); sep != std::string::npos) {
    std::string scheme = text::ToLower(text.substr(0, sep));
    if (scheme == "http") {
      tls = false;
    } else if (scheme != "https") {
      return invalid("the scheme must be https or http");
    }
    urlText = scheme + text.substr(sep);
  } else {
    // No scheme: https, on port 8888 unless a port is given.
    auto slash = text.find('/');
    std::string authority = text.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : text.substr(slash);
    bool hasPort;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) return invalid("unclosed \"[\"");
      hasPort = close + 1 < authority.size();
    } else {
      auto colons = std::count(authority.begin(), authority.end(), ':');
      if (colons > 1) return invalid("an IPv6 address needs brackets");
      hasPort = colons == 1;
    }
    urlText = "https://" + authority + (hasPort ? "" : ":8888") + path;
  }

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return invalid("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, urlText.c_str(), 0); rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  Endpoint ep;
  ep.tls = tls;
  ep.host = part(u.get(), CURLUPART_HOST).value_or("");
  if (ep.host.empty()) return invalid("no host");
  if (part(u.get(), CURLUPART_USER)) return invalid("credentials do not belong in the address");
  if (part(u.get(), CURLUPART_QUERY) || part(u.get(), CURLUPART_FRAGMENT))
    return invalid("a query or fragment does not belong in the address");
  ep.port = std::atoi(part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  if (ep.port <= 0 || ep.port > 65535) return invalid("port out of range");
  std::string path = part(u.get(), CURLUPART_PATH).value_or("");
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += kSignPath;
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return invalid("unusable path");
  ep.url = part(u.get(), CURLUPART_URL).value_or("");
  return ep;
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  bool tooLarge = false;
};

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > kMaxReply) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->data.append(p, len);
  return len;
}

// The reply of a 200 answer, read as CFSSL's response object.
Result<std::string> certificateOf(const std::string& body) {
  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(ApiError(kJsonError, e.what()));
  }
  if (!reply.is_object() && !reply.is_null())
    return std::unexpected(ApiError(kJsonError, "the reply is no JSON object"));
  auto member = [&](const char* name) -> const json* {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(name);
    return it == reply.end() || it->is_null() ? nullptr : &*it;
  };
  const json* success = member("success");
  if (success && !success->is_boolean()) return std::unexpected(ApiError(kJsonError, "\"success\" is no boolean"));
  const json* errors = member("errors");
  for (const char* list : {"errors", "messages"}) {
    const json* l = member(list);
    if (!l) continue;
    if (!l->is_array()) return std::unexpected(ApiError(kJsonError, std::string("\"") + list + "\" is no list"));
    for (const auto& m : *l) {
      if (m.is_null()) continue;
      if (!m.is_object())
        return std::unexpected(ApiError(kJsonError, std::string("an entry of \"") + list + "\" is no object"));
      auto code = m.find("code");
      auto message = m.find("message");
      if ((code != m.end() && !code->is_null() && !code->is_number_integer()) ||
          (message != m.end() && !message->is_null() && !message->is_string())) {
        return std::unexpected(ApiError(kJsonError, std::string("an entry of \"") + list + "\" has the wrong types"));
      }
    }
  }
  const json* result = member("result");
  if (!(success && success->get<bool>()) || !result) {
    if (errors && !errors->empty()) {
      const json& first = (*errors)[0];
      std::string message;
      if (first.is_object()) {
        auto m = first.find("message");
        if (m != first.end() && m->is_string()) message = m->get<std::string>();
      }
      return std::unexpected(ApiError(kServerFailed, message));
    }
    return std::unexpected(ApiError(kServerFailed, "API client error: Server request failed"));
  }
  if (result->is_object()) {
    auto cert = result->find("certificate");
    if (cert != result->end() && cert->is_string()) return cert->get<std::string>();
  }
  return std::unexpected(ApiError(kJsonError, "API client JSON config error"));
}

// The certificate must be one for the key that was sent: anything else would be saved and
// then stop the server from starting with it.
Result<void> checkFits(const std::string& certificate, const std::string& key_pem) {
  ossl::Cert cert = ossl::ReadCertificate(certificate);
  if (!cert) return Fail("the signing service answered no PEM certificate: " + ossl::ErrorText("unreadable"));
  ossl::Bio bio = ossl::MemoryOf(key_pem);
  ossl::Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Fail("cannot read the request's key: " + ossl::ErrorText("unreadable"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("the certificate from the signing service is not for the request's key");
  }
  return {};
}

Result<std::string> post(const Endpoint& ep, const Remote& remote, const std::string& body) {
  auto failedPost = [&](const std::string& cause) {
    return std::unexpected(ApiError(kHTTPError, "failed POST to " + ep.url + ": " + cause));
  };
  wayfind::Answer proxy = remote.proxy ? remote.proxy(ep.url) : wayfind::GetURL(ep.url);
  if (!proxy) return failedPost(proxy.error().text);

  curlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failedPost("cannot start an HTTP client");
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json", "Connection: close", "Expect:"}) {
    curl_slist* longer = curl_slist_append(list, h);
    if (!longer) {
      curl_slist_free_all(list);
      return failedPost("out of memory");
    }
    list = longer;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  char errbuf[CURL_ERROR_SIZE] = {};
  Body reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, ep.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(remote.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(remote.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!remote.trust_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, remote.trust_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // The proxy decision is wayfind's alone: "" keeps libcurl from reading the environment
  // itself, and an empty no-proxy list keeps it from second-guessing a chosen proxy.
  const std::string proxyUrl = *proxy ? (*proxy)->url : std::string();
  curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (reply.tooLarge) cause = "the reply is larger than " + std::to_string(kMaxReply) + " bytes";
    // An answer had begun: the body could not be read.
    if (status > 0) return std::unexpected(ApiError(kIOError, cause));
    return failedPost(cause);
  }
  if (status != 200) return std::unexpected(ApiError(kHTTPError, reply.data));
  return certificateOf(reply.data);
}

}  // namespace

Error ApiError(int code, std::string_view message) {
  json j;
  j["code"] = code;
  j["message"] = std::string(message);
  Error e;
  e.text = dumpJson(j);
  e.code = code;
  return e;
}

Result<std::vector<Endpoint>> ReadEndpoints(const std::string& host) {
  if (trim(host).empty()) return Fail("no certificate authority address is configured (ssl.host)");
  std::vector<Endpoint> out;
  std::string_view rest = host;
  while (true) {
    auto comma = rest.find(',');
    auto ep = readEndpoint(trim(rest.substr(0, comma)));
    if (!ep) return std::unexpected(ep.error());
    out.push_back(std::move(*ep));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<std::uint8_t>> ReadAuthKey(const std::string& auth_key) {
  std::string text;
  if (auto colon = auth_key.find(':'); colon == std::string::npos) {
    text = auth_key;
  } else {
    const std::string prefix = auth_key.substr(0, colon);
    const std::string rest = auth_key.substr(colon + 1);
    if (prefix == "env") {
      const char* v = std::getenv(rest.c_str());
      text = v ? v : "";
    } else if (prefix == "file") {
      std::ifstream in(rest, std::ios::binary);
      std::ostringstream content;
      if (!in || !(content << in.rdbuf())) {
        return Fail("cannot read the auth key file " + rest + ": " + std::generic_category().message(errno));
      }
      text = trim(content.str());
    } else {
      return Fail("unknown key prefix: " + prefix);
    }
  }
  // The key is a secret: no error shows any of it.
  if (text.size() % 2 != 0) return Fail("invalid auth key: odd length hex string");
  std::vector<std::uint8_t> key(text.size() / 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = text::HexValue(text[2 * i]);
    int lo = text::HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("invalid auth key: invalid hexadecimal digit at position " +
                  std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    }
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

Result<std::vector<std::uint8_t>> Token(const std::vector<std::uint8_t>& key, std::string_view data) {
  // An empty key would sign with nothing a site chose: the setting is missing.
  if (key.empty()) return Fail("the signing key is empty: ssl.authKey must give one");
  std::vector<std::uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    return Fail(ossl::ErrorText("HMAC-SHA256 failed"));
  }
  mac.resize(len);
  return mac;
}

std::string SignRequest(const std::string& csr, const std::string& profile, const std::string& label) {
  json j;
  j["hosts"] = nullptr;
  j["certificate_request"] = csr;
  j["profile"] = profile;
  j["crl_override"] = "";
  j["label"] = label;
  j["NotBefore"] = "0001-01-01T00:00:00Z";
  j["NotAfter"] = "0001-01-01T00:00:00Z";
  j["ReturnPrecert"] = false;
  j["metadata"] = nullptr;
  return dumpJson(j);
}

}  // namespace detail

Result<void> Certs::Renew(const Remote& remote) {
  using namespace detail;
  if (csr_.empty()) return Fail("no certificate request found");
  auto endpoints = ReadEndpoints(remote.host);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto key = ReadAuthKey(remote.auth_key);
  if (!key) return std::unexpected(key.error());

  const std::string request = SignRequest(csr_, remote.profile, remote.label);
  auto token = Token(*key, request);
  OPENSSL_cleanse(key->data(), key->size());
  if (!token) return std::unexpected(ApiError(kTokenError, token.error().text));
  const std::string token64 =
      text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(token->data()), token->size()));
  const std::string request64 = text::EncodeBase64(request);

  Error last;
  for (const auto& ep : *endpoints) {
    std::string body;
    try {
      json j;
      j["timestamp"] = static_cast<long long>(std::time(nullptr));
      j["token"] = token64;
      j["request"] = request64;
      body = j.dump();
    } catch (const json::exception& e) {
      return std::unexpected(ApiError(kJsonError, e.what()));
    }
    auto cert = post(ep, remote, body);
    if (!cert) {
      last = cert.error();
      continue;
    }
    if (auto fits = checkFits(*cert, key_); !fits) {
      last = fits.error();
      continue;
    }
    cert_ = std::move(*cert);
    return {};
  }
  return std::unexpected(last);
}

}  // namespace certora
