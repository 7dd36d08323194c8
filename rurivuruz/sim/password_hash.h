// Password secrets of the simulator: PBKDF2-HMAC-SHA256 with a random salt per password,
// stored as "pbkdf2-sha256$<iterations>$<salt>$<hash>" (standard base64). The text itself is
// never kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sim {

// The work factor for new hashes (OWASP's figure for PBKDF2-HMAC-SHA256). Stored hashes keep
// their own count, so changing it leaves old ones valid.
inline constexpr int kPbkdf2Iterations = 600000;

// The work factor of this process's new hashes: kPbkdf2Iterations unless set otherwise at start
// (--pbkdf2-iterations: tests that start the simulator for many writes and logins take less
// work per password). SetPbkdf2Iterations throws Failure for a count the checks would refuse.
int Pbkdf2Iterations();
void SetPbkdf2Iterations(int iterations);

// The least time a hash or a check of a password takes in this process; what its work does not
// take is waited (--hash-pace-ms). The service runs on a machine of its own: a test that needs
// its pace with fewer iterations keeps that pace without taking the cores of the programs it
// tests. Zero, the default, waits for nothing. SetHashPace throws Failure for a negative time.
std::chrono::milliseconds HashPace();
void SetHashPace(std::chrono::milliseconds pace);

// The stored form of password; empty for an empty password, which then never matches.
std::string HashPassword(std::string_view password, int iterations = Pbkdf2Iterations());

// Whether password matches the stored form. An empty password, an empty or malformed stored
// form never match. The comparison takes the same time for every wrong password.
bool CheckPassword(std::string_view password, std::string_view stored);

// The digest a stored form is answered with (lowercase hex SHA-256 of it), so that a client can
// tell one stored password from another without its text; empty for an empty stored form.
std::string StoredDigest(std::string_view stored);

}  // namespace sim
