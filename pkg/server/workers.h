// The one pool of worker threads for calls that may block (the store, a terminal, an outside
// service), shared by the gRPC host and the REST gateway so that neither keeps idle threads of
// its own. main builds it and hands it to both; it must outlive them.
//
//   server::Workers workers;                       // 4 per core, at least 8
//   workers.Post([] { /* a call that may block */ });
//
// A call that waits on a service outside the process (the biometric service, a foreign
// database) holds an Outside slot while it waits. Only so many workers may wait outside at once
// (half of them by default): a dead or hung service then holds at most those, and the others
// go on serving. A call refused a slot answers UNAVAILABLE at once:
//
//   auto outside = server::Workers::WaitOutside();
//   if (!outside) return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
//
// A call made for one client (a login, for its address) names it for its thread while it runs;
// one client then holds at most its share of the slots (a quarter, at least one), so that one
// client's burst leaves the others their slots:
//
//   server::Workers::Owner owner(address);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view kOutsideBusy = "too many calls are waiting on outside services; try again later";

class Workers {
 public:
  struct Impl;  // the pool's state

  // threads 0: four per core, at least eight; outside 0: half the threads, at least one.
  explicit Workers(std::size_t threads = 0, std::size_t outside = 0);
  ~Workers();  // runs what was posted, then joins the threads
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> work);

  // Post as a plain function, for the interfaces that take one.
  std::function<void(std::function<void()>)> Executor();

  // A slot of the calling thread's pool for waiting outside; true when held. Off the workers
  // (a background thread, a command, a test) and inside a slot the thread already holds, it is
  // always given and counts nothing.
  class Outside {
   public:
    Outside() = default;
    Outside(Outside&& other) noexcept;
    Outside& operator=(Outside&& other) noexcept;
    ~Outside();
    explicit operator bool() const { return depth_ != nullptr; }

   private:
    friend class Workers;
    void release();
    Impl* pool_ = nullptr;  // the pool whose count this slot holds, if any
    int* depth_ = nullptr;  // the holding thread's count of its slots; null when not held
    std::string owner_;     // the client whose share this slot counts in, if any
  };
  static Outside WaitOutside();
  // The most slots one named client may hold at once on the calling thread's pool; off the
  // workers, no bound (SIZE_MAX). A caller that runs a client's calls a few at a time keeps to it,
  // so that the client's own calls are never refused for its share.
  static std::size_t OwnerShare();

  // The client of the calling thread's outside waits while it lives.
  class Owner {
   public:
    explicit Owner(std::string client);
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

   private:
    std::string before_;
  };

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
