// The connections both listeners hold, by client address: what one client may hold of the
// process's descriptors. A connection is admitted when it is accepted and leaves when the last
// part serving it is gone. One address holds at most so many; past the total, the connections
// that have not sent a request yet are shed, oldest first, before a new one is refused.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace server {

// The counts of a connection table, at one moment.
struct ConnectionStats {
  std::size_t open = 0;        // admitted and not yet gone (shed ones no longer count)
  std::size_t fresh = 0;       // of those, the ones without a first request yet
  std::size_t shed = 0;        // cut to make room, since the start
  std::size_t refused = 0;     // closed at once when accepted, since the start
  std::size_t held_reply = 0;  // reply bytes the connections hold for clients that have not read them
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

  // The connection has its first request: it is no longer shed to make room.
  void Served();
  // How the connection is cut when it is shed. Set, and run, on the connection's thread only:
  // each part that takes the connection over sets its own.
  void SetCut(std::function<void()> cut) { cut_ = std::move(cut); }
  // Reply bytes held for the client, up or down, for the table's count.
  void Hold(std::ptrdiff_t bytes);

 private:
  friend class ConnectionTable;

  std::shared_ptr<ConnectionTable> table_;
  std::string address_;
  Post post_;
  std::function<void()> cut_;
  // Under the table's lock:
  bool counted_ = true;  // in the open and per-address counts (false once shed)
  bool fresh_ = true;
  std::list<ConnectionSlot*>::iterator in_fresh_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Limits {
    std::size_t per_address = 512;  // 0: no bound per address
    std::size_t total = 0;          // 0: no bound in all
  };

  explicit ConnectionTable(Limits limits);
  ~ConnectionTable();

  // A connection just accepted from `address` (the client's IP): its slot, or null when it is
  // refused. Past the total the oldest connection without a request is shed to make room.
  std::shared_ptr<ConnectionSlot> Admit(const std::string& address, ConnectionSlot::Post post);
  // Sheds the oldest connection without a request, if there is one (the process ran out of
  // descriptors); true when one was.
  bool ShedOne();

  void SetLimits(Limits limits);
  Limits limits() const;
  ConnectionStats Stats() const;

 private:
  friend class ConnectionSlot;
  struct Impl;
  bool shedOldestLocked();
  std::unique_ptr<Impl> impl_;
};

// The total a table keeps below the process's open-file limit: three quarters of it, so that the
// store, the log files and the outside services always find a descriptor; `wanted` (0: no wish)
// when it is lower.
std::size_t ConnectionsWithinFileLimit(std::size_t wanted);

}  // namespace server
