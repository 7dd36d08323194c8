// Key and certificate request, and reading a certificate back.

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "certora/certs.h"
#include "certora/ossl.h"
#include "internal/pkg/text/text.h"

namespace certora {
namespace {

// Makes a key with its signing request, and turns a PEM certificate back into readable fields.
// NewCSR fills in the subject, sorts each host into its kind of alternative name, signs, and hands
// both PEM texts to a Certs object. Reading goes the other way: CertInfo parses the held
// certificate afresh on each call, and ExpiresIn builds on it. Failures travel as Result values,
// those of request building under the one prefix set here.
std::unexpected<Error> requestError(const std::string& why) { return Fail("could not parse request: " + why); }

// Accepts 0x20 to 0x7e, so control characters fail as well as bytes above ASCII.
bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// Sixteen bytes hold either family; only the verdict is used. "::1" passes, while "[::1]" does
// not.
bool isIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Needs exactly one "@" with text on both sides: "a@b" passes, "@b", "a@" and "a@b@c" do not.
bool isEmail(std::string_view s) {
  auto at = s.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < s.size() && s.find('@', at + 1) == std::string_view::npos &&
         s.find_first_of(" \t<>") == std::string_view::npos;
}

// A scheme (a letter, then letters, digits, "+", "-", ".") and ":" with something after it.
bool isUri(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Ownership moves inward: the string passes to gn, then gn to the list. Only what has not yet been
// handed over is freed on failure.
Result<void> addName(GENERAL_NAMES* names, const std::string& host) {
  GENERAL_NAME* gn = nullptr;
  // Has to come before the URI test, which would take "fe80::1" for a URI with the scheme "fe80".
  if (isIp(host)) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) return requestError(ossl::ErrorText("cannot encode IP address " + host));
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    if (!isAscii(host)) return requestError("host \"" + host + "\" is not an ASCII name");
    // A name that is neither, such as "gate-01.test", ends up as DNS.
    int type = isEmail(host) ? GEN_EMAIL : isUri(host) ? GEN_URI : GEN_DNS;
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || !ASN1_STRING_set(text, host.data(), static_cast<int>(host.size()))) {
      // Freeing null is allowed, so one branch serves both a failed allocation and a failed copy.
      ASN1_IA5STRING_free(text);
      return requestError(ossl::ErrorText("out of memory"));
    }
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, type, text);
  }
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return requestError(ossl::ErrorText("out of memory"));
  }
  return {};
}

std::string entries(const X509_NAME* name, int nid) {
  std::string out;
  // Starting from -1 finds the first entry; passing the last index back continues after it, and a
  // negative result ends the loop. Two units "A" and "B" give "A,B".
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // On failure OpenSSL has allocated nothing, so the entry is skipped with nothing to free.
    if (n < 0) continue;
    if (!out.empty()) out += ",";
    out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

Name nameOf(const X509_NAME* n) {
  Name out;
  out.common_name = entries(n, NID_commonName);
  out.serial_number = entries(n, NID_serialNumber);
  out.country = entries(n, NID_countryName);
  out.organization = entries(n, NID_organizationName);
  out.organizational_unit = entries(n, NID_organizationalUnitName);
  out.locality = entries(n, NID_localityName);
  out.province = entries(n, NID_stateOrProvinceName);
  out.street_address = entries(n, NID_streetAddress);
  out.postal_code = entries(n, NID_postalCode);
  return out;
}

// Bytes 0x0a 0x1b become "0A1B" and then "0A:1B". Null, meaning the certificate has no such
// identifier, gives an empty text.
std::string hexId(const ASN1_OCTET_STRING* id) {
  if (id == nullptr) return {};
  const std::string hex = text::HexEncode(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                                           static_cast<std::size_t>(ASN1_STRING_length(id))),
                                          text::HexCase::kUpper);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

Result<std::chrono::system_clock::time_point> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm would convert a null to the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Fail("unreadable validity time");
  // The fields are in UTC; mktime would read them as local time and shift the result.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Certs::Certs(std::string csr, std::string key, std::string cert)
    : csr_(std::move(csr)), key_(std::move(key)), cert_(std::move(cert)) {}

Certs::~Certs() {
  // Unlike a plain memset before release, this call is not optimized away.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::unique_ptr<CertManager>> NewCSR(const std::string& common_name, const std::vector<std::string>& hosts,
                                            const std::string& ou) {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return requestError(ossl::ErrorText("cannot generate key"));

  ossl::Req req(X509_REQ_new());
  // Version 0 is how PKCS#10 encodes its version 1.
  if (!req || !X509_REQ_set_version(req.get(), 0)) return requestError(ossl::ErrorText("out of memory"));
  // Points inside the request, so entries are added in place and it must not be freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  auto addEntry = [&](int nid, const std::string& value) {
    // An empty value counts as success and adds nothing. Position -1 appends, so the unit comes
    // before the common name.
    return value.empty() || X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8,
                                                       reinterpret_cast<const unsigned char*>(value.c_str()),
                                                       static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!addEntry(NID_organizationalUnitName, ou) || !addEntry(NID_commonName, common_name)) {
    return requestError(ossl::ErrorText("cannot set the subject"));
  }

  // Without hosts the request carries no alternative name extension at all, rather than an empty
  // one.
  if (!hosts.empty()) {
    ossl::Names names(sk_GENERAL_NAME_new_null());
    if (!names) return requestError(ossl::ErrorText("out of memory"));
    for (const auto& h : hosts) {
      if (auto added = addName(names.get(), h); !added) return std::unexpected(added.error());
    }
    // Starts null so that the first add creates the list.
    STACK_OF(X509_EXTENSION)* exts = nullptr;
    bool ok = X509V3_add1_i2d(&exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
              X509_REQ_add_extensions(req.get(), exts) == 1;
    // The request keeps its own encoding of the extensions, so the list is freed on success and
    // failure alike, before ok is examined.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return requestError(ossl::ErrorText("cannot add the subject alternative names"));
  }

  // Signing comes last because the signature covers the subject, the public key and the
  // extensions; a later change would invalidate it.
  if (!X509_REQ_set_pubkey(req.get(), key.get()) || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return requestError(ossl::ErrorText("cannot sign the request"));
  }

  ossl::Bio csrOut(BIO_new(BIO_s_mem()));
  // Uses OpenSSL's secure memory type, as this buffer holds the private key in clear text.
  ossl::Bio keyOut(BIO_new(BIO_s_secmem()));
  if (!csrOut || !keyOut || !PEM_write_bio_X509_REQ(csrOut.get(), req.get()) ||
      !PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return requestError(ossl::ErrorText("cannot encode PEM"));
  }
  // The certificate stays empty until Renew succeeds.
  return std::make_unique<Certs>(ossl::Drain(csrOut.get()), ossl::Drain(keyOut.get()));
}

std::unique_ptr<CertManager> FromCertificate(std::string certificate_pem) {
  return std::make_unique<Certs>(std::string(), std::string(), std::move(certificate_pem));
}

void Certs::SetPaths(const Paths& paths) {
  // Works on a copy, so the caller's paths keep their form: "C:\ssl\key.pem" is stored as
  // "C:/ssl/key.pem".
  auto slashes = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  paths_ = Paths{slashes(paths.csr), slashes(paths.key), slashes(paths.cert)};
}

Result<CertificateInfo> Certs::CertInfo() const {
  if (cert_.empty()) return Fail("no certificate found to get info from");
  ossl::Cert x = ossl::ReadCertificate(cert_);
  if (!x) return Wrap("could not get certinfo", Error{ossl::ErrorText("no PEM certificate"), 0, {}, nullptr});

  CertificateInfo info;
  info.subject = nameOf(X509_get_subject_name(x.get()));
  info.issuer = nameOf(X509_get_issuer_name(x.get()));
  // Goes through a big number because serials can run to 20 bytes, too long for a 64-bit integer.
  // If conversion fails the field stays empty.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
    if (char* dec = BN_bn2dec(bn)) {
      info.serial_number = dec;
      OPENSSL_free(dec);
    }
    BN_free(bn);
  }
  // Null when the extension is absent or cannot be decoded, which leaves sans empty. Otherwise
  // this is a decoded copy that must be freed below.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      int type = 0;
      // The value is borrowed from gn. For kinds other than those tested below it may not be a
      // string, so type is checked before it is read.
      const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
      if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
        info.sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<std::size_t>(ASN1_STRING_length(value)));
      } else if (type == GEN_IPADD) {
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(value);
        // The length tells the family: 4 bytes is IPv4, 16 is IPv6, and any other length is left
        // out.
        int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, ASN1_STRING_get0_data(value), buf, sizeof buf)) info.sans.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(names);
  }
  auto notBefore = timeOf(X509_get0_notBefore(x.get()));
  auto notAfter = timeOf(X509_get0_notAfter(x.get()));
  if (!notBefore || !notAfter) {
    // If both times are unreadable, the start's error is the one reported.
    return Wrap("could not get certinfo", notBefore ? notAfter.error() : notBefore.error());
  }
  info.not_before = *notBefore;
  info.not_after = *notAfter;
  info.signature_algorithm = OBJ_nid2ln(X509_get_signature_nid(x.get()));
  info.authority_key_id = hexId(X509_get0_authority_key_id(x.get()));
  info.subject_key_id = hexId(X509_get0_subject_key_id(x.get()));
  info.raw_pem = cert_;
  return info;
}

Result<bool> Certs::ExpiresIn(std::chrono::seconds margin) const {
  // An absent or unreadable certificate is an error, not an answer of true or false.
  auto info = CertInfo();
  if (!info) return Wrap("cannot determine if certificate expires", info.error());
  // With 10 days left and a margin of 30, the shifted end lies 20 days back, so the answer is
  // true. A zero margin asks whether it has already expired.
  return info->not_after - margin < std::chrono::system_clock::now();
}

}  // namespace certora
