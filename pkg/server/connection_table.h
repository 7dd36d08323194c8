// The connections both listeners hold, by client address: what one client may hold of the
// process's descriptors, of its handshakes and of the replies it does not read. A connection is
// admitted when it is accepted and leaves when the last part serving it is gone.
//
// One address holds at most so many connections, has at most so many TLS handshakes in progress
// and, once the listeners are busy, opens at most so many a second; all clients together hold at most the total and the
// handshakes' total. Near the total the connections idle longest are cut, whatever they asked
// before (those without an authenticated request before those with one), and only with none
// idle is a new one refused: a client that has just come is never the first to go. From the pressure share of the
// total on, the idle bound shortens as the table fills, down to the pressed bound at the total.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The counts of a connection table, at one moment.
struct ConnectionStats {
  std::size_t open = 0;         // admitted and not yet gone (shed ones no longer count)
  std::size_t fresh = 0;        // of those, the ones without a first request yet
  std::size_t idle = 0;         // of those, the ones without a request in progress
  std::size_t handshaking = 0;  // of those, the ones whose TLS handshake is not done
  std::size_t shed = 0;         // cut to make room, since the start
  std::size_t refused = 0;      // closed at once when accepted, since the start
  std::size_t held_reply = 0;   // reply bytes the connections hold for clients that have not read them
};

// What one client's replies hold together over all its connections: the bytes its peer has not
// read and the requests in hand (each counted as a reserve until its reply is known: the size
// its recent replies had, and the caller's reserve until one is known, never more). It bounds
// what the client leaves unread, not how much it asks for: a client whose replies are small has
// as many requests in hand as its connections allow. Shared by the connections of one address,
// or by the streams of one token. A request that finds no room
// waits in a queue in arrival order, asleep: each place that comes free is given to the oldest
// waiter that fits, which is woken then.
class ReplyBudget {
 public:
  // Whether one more request may be taken in hand under `budget` (0: no bound), with
  // `reserve` bytes counted for each request in hand: with none in hand, one goes while the held
  // bytes are below the budget. One rule for a connection and for a client.
  static bool Room(std::size_t held, std::size_t in_hand, std::size_t reserve, std::size_t budget);

  // One request's place in the queue. `wake` runs once, on any thread, when the place is taken
  // for it.
  struct Waiter {
    std::size_t reserve = 0, budget = 0;
    std::function<void()> wake;
    bool taken = false;  // under the budget's lock
  };

  // Takes a place in hand for one request when there is room and nobody waits: true. Otherwise
  // `waiter` (made now) waits behind the others, and false.
  bool Take(std::size_t reserve, std::size_t budget, std::function<void()> wake, std::shared_ptr<Waiter>& waiter);
  // The waiter's place was taken for it: it is the request's now (true); or it still waits.
  bool Taken(const std::shared_ptr<Waiter>& waiter);
  // The request no longer wants its place: out of the queue, or the place it was given goes back.
  void Leave(std::shared_ptr<Waiter>& waiter);

  // Held bytes, and requests in hand (a place given back is -1), up or down.
  void Add(std::ptrdiff_t held, std::ptrdiff_t in_hand);

 private:
  bool roomLocked(std::size_t reserve, std::size_t budget) const;
  // A reply of `bytes` was made: the reserve follows the largest of the recent ones.
  void expectLocked(std::size_t bytes);
  // Gives the places that came free to the oldest waiters; their wakes go to `wake`.
  void grantLocked(std::vector<std::function<void()>>& wake);

  std::mutex mutex_;
  std::ptrdiff_t held_ = 0;
  std::ptrdiff_t in_hand_ = 0;
  std::size_t expected_ = 0;  // what a request in hand is likely to add; 0: no reply seen yet
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

class ConnectionTable;

// One admitted connection's place in the table; it leaves with the last copy.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  using Post = std::function<void(std::function<void()>)>;  // runs a function on the connection's thread

  ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::string address, Post post);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The connection has its first request.
  void Served();
  // A request of the connection carried a token that was accepted: it is among the last ones cut.
  void Authenticated();
  // The connection has requests in progress (never cut) or none (idle from now).
  void Busy(bool busy);
  // The TLS handshake is done (or failed): it no longer counts among the handshakes.
  void HandshakeDone();
  // How the connection is cut when it is shed. Set, and run, on the connection's thread only:
  // each part that takes the connection over sets its own.
  void SetCut(std::function<void()> cut) { cut_ = std::move(cut); }
  // Reply bytes held for the client, up or down, for the table's count and the address's budget.
  void Hold(std::ptrdiff_t bytes);
  // What the client address's connections hold together.
  ReplyBudget& AddressBudget() { return *budget_; }
  // The budget shared by the streams that carry this token (any text naming one caller).
  std::shared_ptr<ReplyBudget> TokenBudget(std::string_view token);

 private:
  friend class ConnectionTable;
  enum Tier { kUnauthenticated, kAuthenticated };

  std::shared_ptr<ConnectionTable> table_;
  std::string address_;
  Post post_;
  std::function<void()> cut_;
  std::shared_ptr<ReplyBudget> budget_;
  // Under the table's lock:
  bool counted_ = true;  // in the open and per-address counts (false once shed)
  Tier tier_ = kUnauthenticated;
  bool fresh_ = true;  // no request yet
  bool idle_ = true;   // in idle_[tier_]
  std::chrono::steady_clock::time_point idle_since_;
  std::list<ConnectionSlot*>::iterator in_idle_;
  bool handshaking_ = false;
  std::list<ConnectionSlot*>::iterator in_handshakes_;
};

// The bound a connection met when it was refused at its accept.
enum class Refusal {
  kPerAddress,            // its address's open connections (connections_per_address)
  kPace,                  // its address's new connections a second, the listeners busy (new_connections_per_second)
  kHandshakesPerAddress,  // its address's TLS handshakes in progress (handshakes_per_address)
  kTotal,                 // all connections, none idle to close (max_connections)
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Limits {
    std::size_t per_address = 512;  // 0: no bound per address
    std::size_t total = 0;          // 0: no bound in all
    // TLS handshakes in progress from one address, and in all (past it the oldest is cut); 0: no bound.
    std::size_t handshakes_per_address = 64;
    std::size_t handshakes = 512;
    // New connections one address may open a second, and at once after a quiet second, once
    // the listeners are busy (handshakes past half their bound, or connections past the pressure
    // share of the total); 0: no bound.
    std::size_t new_per_second = 16;
    // The idle bound at ease, and at the total; it shortens from `pressure_percent` of the total on.
    std::chrono::milliseconds idle = std::chrono::seconds(120);
    std::chrono::milliseconds pressed_idle = std::chrono::seconds(5);
    unsigned pressure_percent = 80;
  };

  explicit ConnectionTable(Limits limits);
  ~ConnectionTable();

  // A connection just accepted from `address` (the client's IP), with its TLS handshake to come
  // or not: its slot, or null when it is refused (the bound it met in *why, when given). Near the
  // total the connections idle longest are shed to make room.
  std::shared_ptr<ConnectionSlot> Admit(const std::string& address, ConnectionSlot::Post post, bool handshake = false,
                                        Refusal* why = nullptr);
  // Sheds the connection idle longest, if there is one (the process ran out of descriptors);
  // true when one was.
  bool ShedOne();

  void SetLimits(Limits limits);
  Limits limits() const;
  // The bound `why` names, as the line that counts refusals gives it: "64 TLS handshakes of the
  // address in progress (server.handshakes_per_address)".
  std::string RefusalText(Refusal why) const;
  ConnectionStats Stats() const;

 private:
  friend class ConnectionSlot;
  struct Impl;
  bool shedIdlestLocked();
  void shedLocked(ConnectionSlot& slot);
  void sweepLocked(std::chrono::steady_clock::time_point now);
  std::unique_ptr<Impl> impl_;
};

// The total a table keeps below the process's open-file limit: three quarters of it, so that the
// store, the log files and the outside services always find a descriptor; `wanted` (0: no wish)
// when it is lower.
std::size_t ConnectionsWithinFileLimit(std::size_t wanted);

}  // namespace server
