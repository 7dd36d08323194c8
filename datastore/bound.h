// How long the store's waits on this thread may last, entered for a call (WaitBound): every wait
// of the store beneath it (a free connection, the SQLite file's turn, a MariaDB server's answer)
// ends, so that a store that stops answering fails the call instead of holding it. Without a
// bound entered a wait lasts as long as it takes.
//
//   datastore::WaitBound bound(*call.deadline, std::chrono::seconds(30), /*callers_own=*/true);
//   auto rows = pool.Query(...);  // fails with kNoAnswer once the bound passes unanswered
//
// Every wait that starts before the deadline ends there at the latest (the caller stops waiting
// then, and a call without a deadline of its own has the server's); a wait that starts past it (a
// call still at work: an export writing its file) is bounded by `span` from its start instead.
// For a call without a deadline of its own a wait is also bounded by `span` from its start. A
// result whose rows keep coming is never cut, one that gives nothing for `span` past its bound
// is. Once a wait of the bound was cut, every later wait under it fails at once: the call is
// answered.
//
// What a cut leaves: a MariaDB connection whose wait was cut is closed, never used again, so the
// server rolls back the transaction it was in; a write answered as failed therefore did not land,
// unless the cut came while its commit (or a statement run on its own, outside a transaction)
// was already on its way, which the server may still carry out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "datastore/error.h"

namespace datastore {

// The text of a wait of the store that the call's deadline ended.
inline constexpr std::string_view kNoAnswer = "the database did not answer within the call's deadline";

class WaitBound {
 public:
  WaitBound(std::chrono::system_clock::time_point deadline, std::chrono::steady_clock::duration span, bool callers_own);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  friend struct Waits;
  friend struct Faults;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::duration span_;
  bool callers_own_;
  bool cut_ = false;
  std::optional<Error> fault_;  // the most telling failure of the database under it (Faults)
  WaitBound* outer_;
};

// The bound of this thread's waits, for the drivers and the pool.
struct Waits {
  // When a wait that starts now must end; nullopt: no bound is entered. Past a cut, now.
  static std::optional<std::chrono::steady_clock::time_point> End();
  // How long a result being read may give nothing past its bound (WaitBound's `span`).
  static std::chrono::steady_clock::duration Span();
  // A wait ended at the bound: later ones end at once.
  static void Cut();
  // Whether a wait of the bound was cut: the call is answered, and nothing more of it goes to
  // the database.
  static bool Over();
};

}  // namespace datastore

namespace datastore {

// The failures of the database (Fault) on this thread, noted by the drivers and the pool as they
// meet them: what a handler that answers a failure of its own may have met beneath it, and what a
// write's transaction met in a statement whose error its function did not hand on.
struct Faults {
  static void Note(const Error& error);
  // How many were noted on this thread so far, and the last of them (null before the first).
  static std::uint64_t Count();
  static const Error* Last();
  // How many of them ended a transaction for a lost race (Raced) on this thread so far.
  static std::uint64_t Races();
  // The most telling one met under the innermost bound (a call): a write that may have been
  // stored before a full store, before a deadline, before an outage, before a conflict. Null
  // when there is none, or no bound.
  static const Error* OfCall();
};

}  // namespace datastore
