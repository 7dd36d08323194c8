// The line of a file's writers in this process: who holds the turn to write, who waits for it,
// in the order they came, and which waiting writes the holder runs in its transaction.
//
// A writer either needs the turn itself (a transaction of its own, a writing statement: it
// comes without work) or comes with its work (Executor::Write), which any holder of the turn may
// run for it in the holder's transaction while its writer sleeps. The holder runs the line from
// its head, in the order it came, its own work at its own place: a writer that finds the turn
// free takes it even when others with work wait, and runs their work first. So a free turn goes
// to a writer that is running, and none waits on one that still has to be woken (on a loaded
// machine a woken thread may wait milliseconds for a core, and every writer behind it waited
// with it); the one that leaves the turn wakes the head of the line only in case no writer
// comes. A writer without work never passes one that waits: it waits in the line and is handed
// the turn when it reaches the head; the holder runs no work from behind it. For the same reason
// a waiter first watches for its turn from its core (yielding it to any thread that wants it)
// for up to kSpin before it sleeps, at most one waiter fewer than the cores the process may run
// on, so that the holder keeps one; and a holder that woke sleeping writers yields its core once.
//
//   WriteLine::Taken t = line.Take(patience, &work);   // or Take(patience) for the turn itself
//   if (t == WriteLine::Taken::Mine) {
//     for (;;) {                                       // one transaction each time round
//       WriteLine::Served served(line, &work);
//       WriteWork* first = served.Next();              // null: its own came too late
//       ... run first, then each served.Next() under a savepoint, and end the transaction ...
//       if (served.own_done() || !first) {
//         line.Give(&served);                          // their writers told as the turn goes
//         break;
//       }
//     }
//   }
//
// Deadlines stay as a waiter's: a writer waits at most until the holder has held its turn
// `patience` long (Busy) or the caller's bound (Waits::End) passes (Late); a holder that runs the
// work ahead of its own gives its own up when its bound passes before the work's place comes.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "datastore/connection.h"

namespace datastore::detail {

class WriteLine {
  struct Waiter;

 public:
  enum class Taken { Mine, Ran, Busy, Late };

  // Waits for the caller's turn (Mine). With `work`, the holder of the turn may run it instead
  // (Ran: its result is set), and on Mine its holder runs it through Served. Busy when the holder
  // before it has held its turn longer than `patience` (a transaction that does not end, or one
  // the caller's own thread holds on another connection). Work that a holder has taken is waited
  // for whatever the time: the holder runs it as its own. Late when the caller's bound
  // (Waits::End) comes first.
  Taken Take(std::chrono::milliseconds patience, WriteWork* work = nullptr);

  // The works one transaction of the holder runs, at most kMost of them: first those that were
  // in line ahead of the holder's own, then its own, then those that came after it; each writer
  // is woken once the transaction is done with them all.
  class Served {
   public:
    static constexpr int kMost = 16;
    Served(WriteLine& line, WriteWork* own);
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // The next work; null when none waits, the next one came without work (it takes the turn
    // itself, after this holder), the transaction has run kMost, or the holder's own bound
    // passed before its own work's place came (late()).
    WriteWork* Next();
    // Whether the holder's own work was handed out (by this transaction or an earlier one).
    bool own_done() const { return own_done_; }
    // Whether the holder's own work was given up for its bound.
    bool late() const { return late_; }

   private:
    WriteLine& line_;
    WriteWork* own_;
    int count_ = 0;
    bool own_done_ = false;  // the line's, kept here: read after the turn may have gone on
    bool late_ = false;
    std::vector<std::shared_ptr<Waiter>> joined_;  // told and woken when it ends, unless Give took them
    friend class WriteLine;
  };

  // Ends the holder's turn: the oldest waiter without work is handed it; with work, it is woken
  // to take the turn should no running writer come first; with none waiting the turn is free.
  // With `served`, the holder's last transaction: its writers are told that their work ran in the
  // same step, and woken before the head of the line, so that none of them waits on a holder whose
  // core a wake-up took before it had woken them.
  void Give(Served* served = nullptr);

  // How many writers wait for their turn.
  int waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  // How long a waiter watches before it sleeps: longer than a full transaction of kMost works
  // takes, which is what a waiter in line mostly waits for.
  static constexpr std::chrono::microseconds kSpin{1000};
  // One fewer than the cores this process may run on, as the thread that opens the file sees
  // them.
  static int SpinMost();

  // What changes for a waiter is set under mu_ and then counted in `told`, on which it sleeps or
  // which it watches; granted and ran it reads without mu_.
  struct Waiter {
    WriteWork* work = nullptr;           // that the holder may run for it
    std::atomic<bool> granted = false;   // handed the turn
    bool joined = false;                 // its work taken by the holder
    std::atomic<bool> ran = false;       // and run
    std::atomic<bool> sleeping = false;  // rather than watching
    std::atomic<unsigned> told{0};       // counts the changes above
  };

  // Sleeps while `told` is `seen`, at most until `until` (a futex on `told`).
  static void Sleep(std::atomic<unsigned>& told, unsigned seen, std::optional<Clock::time_point> until);
  // Wakes the waiter sleeping on `told`.
  static void Wake(std::atomic<unsigned>& told);

  // The head of a line with no holder: handed the turn when it has no work, woken to take it
  // otherwise. The waiter to wake, or null.
  std::shared_ptr<Waiter> hand_on();
  // Takes the turn for the caller; its work, if others are ahead, waits in line at `place`.
  void hold(std::shared_ptr<Waiter> place, std::optional<Clock::time_point> end);
  // Tells the writers of `joined` that their work ran (under mu_); whether any sleeps.
  static bool told_ran(const std::vector<std::shared_ptr<Waiter>>& joined);
  // Wakes them (without mu_), `sleeping` as told_ran answered.
  static void wake(const std::vector<std::shared_ptr<Waiter>>& joined, bool sleeping);

  mutable std::mutex mu_;
  bool held_ = false;
  Clock::time_point since_;                   // when the holder took its turn
  std::list<std::shared_ptr<Waiter>> queue_;  // in arrival order
  int plain_ = 0;                             // waiters without work in queue_
  std::atomic<int> spinners_ = 0;             // waiters that watch now
  const int spin_most_ = SpinMost();

  // The holder's own work's place in queue_ while works ahead of it are run (null once it is
  // run, or when nothing was ahead), and the caller's bound it came with.
  std::shared_ptr<Waiter> own_;
  std::optional<Clock::time_point> own_end_;
  bool own_done_ = false;
};

}  // namespace datastore::detail
