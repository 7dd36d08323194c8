// Test helpers of the listener tests: free ports, a TLS key pair for localhost and a raw HTTP/2
// client. Throwaway folders and child programs are the shared ones of
// tests/fixtures.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// A port that was free a moment ago on 127.0.0.1.
unsigned short FreePort();

// A self-signed certificate for localhost and 127.0.0.1 with its key, as files in `dir`.
struct KeyPairFiles {
  std::filesystem::path cert, key;
  std::string cert_pem, key_pem;
};
KeyPairFiles MakeKeyPair(const std::filesystem::path& dir);

// One HTTP/2 frame, as read.
struct H2Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The bytes of one frame.
std::string EncodeH2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

// The whole frames at the front of `bytes`, taken off it.
std::vector<H2Frame> TakeH2Frames(std::string& bytes);

// A raw HTTP/2 client over TLS to 127.0.0.1, for what real clients never send: it connects,
// negotiates h2 and sends the preface with an empty SETTINGS frame; the rest is the test's.
// Every read and write gives up after 30 s, which only guards against a hang.
class RawH2 {
 public:
  explicit RawH2(unsigned short port);
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  bool connected() const { return connected_; }
  // The last Read ran into the hang guard: the server neither wrote nor closed.
  bool hung() const { return hung_; }

  // False once the server has closed.
  bool Write(std::string_view bytes);
  // Reads until the server closes (true) or nothing comes for 30 s (false: the server kept it).
  bool ReadToClose(std::string& seen);
  // The frames the server sends within `wait`; `open` turns false when it closes.
  std::vector<H2Frame> ReadFor(std::chrono::milliseconds wait, bool& open);
  // The next frame; false when the connection ended (or the hang guard ran out).
  bool Read(H2Frame& frame);

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool hung_ = false;
  std::string pending_;        // bytes of a frame not yet whole
  std::deque<H2Frame> ready_;  // whole frames not yet read
};

}  // namespace server
