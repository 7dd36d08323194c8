// The one pool of worker threads for calls that may block (the store, a terminal, an outside
// service), shared by the gRPC host and the REST gateway so that neither keeps idle threads of
// its own. main builds it and hands it to both; it must outlive them.
//
//   server::Workers workers;                       // 4 per core, at least 8
//   workers.Post([] { /* a call that may block */ });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace server {

class Workers {
 public:
  // threads 0: four per core, at least eight.
  explicit Workers(std::size_t threads = 0);
  ~Workers();  // runs what was posted, then joins the threads
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> work);

  // Post as a plain function, for the interfaces that take one.
  std::function<void(std::function<void()>)> Executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
