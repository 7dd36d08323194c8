// The control subcommands: changes to the simulator's data file for people and tests, made
// while the server runs or not. Each throws Failure on bad input and changes nothing then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rurivuruz/sim/store.h"

namespace sim {

// Gives the identification `code` (created when missing) the password for `username`:
// replaces the secret of that user name's entry, or adds an entry. An empty password is refused.
// Returns true when an entry was added.
bool SetPersonPassword(Store& store, const std::string& code, const std::string& username, const std::string& password);

// Reads a driver by name or number; only BIOSTAR is accepted.
int ParseDriver(const std::string& text);

struct CaptureFingerprint {
  std::string template_bytes;  // empty: a random SUPREMA template of 384 bytes
  std::string algorithm = "SUPREMA";
  std::string finger;  // value name of Finger; empty leaves it unknown
};
void QueueFingerprintCapture(Store& store, const TerminalKey& key, const CaptureFingerprint& capture);

struct CaptureCard {
  std::string number;  // decimal digits
  std::string type = "CARD";
  std::string name;
};
void QueueCardCapture(Store& store, const TerminalKey& key, const CaptureCard& capture);

struct Punches {
  uint32_t user = 0;                              // the terminal user's number
  std::vector<std::string> times;                 // RFC 3339; none: one punch at the terminal's clock now
  std::string event = "IDENTIFY_SUCCESS_FINGER";  // name or number
  uint32_t workcode = 0;
  std::string details;
  uint32_t repeat = 1;  // punches per time, one second apart (a backlog in one command)
};
// Returns how many logs were added.
size_t AddPunches(Store& store, const TerminalKey& key, const Punches& punches);

// The whole state in JSON: identifications and terminals with their users, work codes, logs
// and queued captures, records in their plain JSON form; no password text or hash.
std::string DumpState(Store& store);

}  // namespace sim
