// How long the store's waits on this thread may last, entered for a call (WaitBound): every wait
// of the store beneath it (a free connection, the SQLite file's turn, a MariaDB server's answer)
// ends, so that a store that stops answering fails the call instead of holding it. Without a
// bound entered a wait lasts as long as it takes.
//
//   datastore::WaitBound bound(*call.deadline, std::chrono::seconds(30), /*callers_own=*/true);
//   auto rows = pool.Query(...);  // fails with kNoAnswer once the bound passes unanswered
//
// A deadline the caller brought ends every wait that starts before it there (the caller stops
// waiting then); a wait that starts past it (a call still at work: an export writing its file) is
// bounded by `span` from its start instead. For a call without a deadline of its own each wait is
// bounded by `span` from its start: a call that keeps getting answers (a synchronisation run)
// goes on, and one whose store stops answering at its first statement is answered `span` after
// it came. A result whose rows keep coming is never cut, one that gives nothing for `span` past
// its bound is. Once a wait of the bound was cut, every later wait under it fails at once: the
// call is answered.
//
// What a cut leaves: a MariaDB connection whose wait was cut is closed, never used again, so the
// server rolls back the transaction it was in; a write answered as failed therefore did not land,
// unless the cut came while its commit (or a statement run on its own, outside a transaction)
// was already on its way, which the server may still carry out.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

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
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::duration span_;
  bool callers_own_;
  bool cut_ = false;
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
