// Holds people against one another's writers inside the process. Every write that reaches a
// person's rights or credentials (its account, its record and groups, its credentials at the
// biometric service, its enrolment on terminals) holds the person around its rights check and
// around its own store write, so that no check is judged on a state another writer is changing.
// A hold keeps one person, never the store, and no hold lasts through a call to an outside
// service that stores a credential: such a write lets its people go for the call
// (Held::Loosen), and judges its caller again when it holds them for its store write
// (api::accountrights::KeepWritten); a write that loses that judgement removes again what it
// stored. Until it ends, the person counts as being written, so that whoever would take an
// unnoted credential of the person for one without a writer (a login's judgement, a rise's
// clearing) waits for it or leaves it. Each waiter gives up at its own deadline. (A login holds
// nothing while the service checks its password: it notes its token only if no change of the
// person came meanwhile, datastore::NoteTokenIssuedSince.)
//
// On MariaDB the write's transaction also locks the person's row; on SQLite, where a write
// transaction locks the whole file, the outside call runs outside the transaction and this hold
// orders it within the process. Against another process on the same store (a second server, a
// job) a write that stored credentials at the outside service judges its caller again in a
// transaction of its own, and a rise's transaction looks for credentials noted since its earlier
// removal (api::accountrights::KeepWritten, ClearLogin): the store's order of those two
// transactions decides which of them removes what the other would miss.
//
//   auto held = store.people().Hold({id}, call.deadline);
//   if (!held) return DeadlineExceeded(...);   // another writer of the person held it too long
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace datastore {

// The DEADLINE_EXCEEDED text of a call whose person another writer held past its deadline.
inline constexpr std::string_view kPersonBusy = "another change of this person is still running";

class PersonHolds {
 public:
  // Releases its people when it goes; a loosened one ends their being written.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : holds_(other.holds_), people_(std::move(other.people_)), loose_(other.loose_) {
      other.holds_ = nullptr;
    }
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }
    void Release();
    // Lets the people go for other holders while they stay being written by this one (for a
    // call to an outside service): a thread may hold them again meanwhile.
    void Loosen();
    // Once loosened: waits until the loosened writes of its people that loosened before it have
    // ended, so that the outside calls for one person run one at a time, in the order they let go
    // (the service reads back and removes a person's credentials by position); false when one is
    // still running at `deadline`.
    bool AwaitEarlier(std::optional<std::chrono::system_clock::time_point> deadline);

   private:
    friend class PersonHolds;
    Held(PersonHolds* holds, std::vector<std::uint32_t> people) : holds_(holds), people_(std::move(people)) {}
    PersonHolds* holds_ = nullptr;
    std::vector<std::uint32_t> people_;
    std::uint64_t loose_ = 0;  // its place among the loosened; 0: held
  };

  // Holds every person of `people` (0 names nobody), all of them or none: nullopt when one is
  // still held by another at `deadline` (none: waits as long as it takes). A thread holds a
  // person once; it never asks again for a person it holds (one it loosened it holds no more).
  // Waiters are served in the order they came: a later one never takes a person an earlier one
  // waits for. `by` names the caller (0: none): a caller's write joins the queue of a person
  // only once its earlier write of that person has been served, so that one caller's writes
  // never fill the queue ahead of others.
  //
  // `turn` says how the hold meets the writes of the people that let them go (Held::Loosen) and
  // are still at the outside service: kBeside takes the people beside them; kWhole (a removal of
  // their credentials there, which reads and removes by position) waits until none is left, and
  // the later waiters of its people wait behind it; kResumed is such a write holding its people
  // again for its store write, which goes before every waiter that does not hold them yet (its
  // turn began before theirs), so that a kWhole waiter never waits for a write that waits for it.
  enum class Turn { kBeside, kWhole, kResumed };
  std::optional<Held> Hold(std::span<const std::uint32_t> people,
                           std::optional<std::chrono::system_clock::time_point> deadline, std::uint32_t by = 0,
                           Turn turn = Turn::kBeside);

  // The callers waiting now.
  std::size_t waiting();

  // Whether a loosened write of `person` has not ended yet. While the caller holds the person no
  // other begins: only a holder loosens.
  bool Written(std::uint32_t person);

  // Waits until the loosened writes of `person` that began before this call have ended (later
  // ones are not waited for, so that a stream of them never keeps the caller); false when one is
  // still running at `deadline`.
  bool AwaitWritten(std::uint32_t person, std::optional<std::chrono::system_clock::time_point> deadline);

 private:
  struct Waiter {
    std::vector<std::uint32_t> people;  // sorted
    std::uint32_t by = 0;
    Turn turn = Turn::kBeside;
    bool pending = false;  // in `pending_`
    bool granted = false;
    std::condition_variable wake;
  };

  // Grants, in order, every waiter whose people are free and wanted by no earlier waiter, and
  // lets a caller's next write join the queue once its earlier one left it.
  void serve();
  bool queued_by(const Waiter& w) const;

  std::mutex mutex_;
  std::set<std::uint32_t> held_;
  std::list<Waiter*> queue_;    // in arrival order
  std::list<Waiter*> pending_;  // behind the caller's own earlier write of one of the people
  // The loosened writes of each person, by their place in the order they loosened.
  std::map<std::uint32_t, std::set<std::uint64_t>> loose_;
  std::uint64_t loosened_ = 0;       // the last place given
  std::condition_variable written_;  // a loosened write ended
};

}  // namespace datastore
