// The async runtime the worker runs on: the program's thread "qel-net" and the worker tests
// both use this one, so the tests run the worker exactly as the program does.
//
// The worker and every task it starts run on one strand of a thread pool, so no two of the
// worker's coroutines ever run at once. The awaitable operators need that: `a && b` installs a
// cancellation handler for each child while the other may already be finishing, and on a bare
// pool a child resumed on another thread races with its parent. One strand rather than one
// thread: the local server's connections and the shared HTTP client stay on the pool, each on
// a strand of its own, so the page's files and the media proxy never wait behind the worker,
// nor behind a call of the worker's that blocks (saving the settings asks the desktop keyring,
// which may take seconds to answer).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qel_app {

class WorkerRuntime {
public:
  // A pool of `threads` threads; 0 means one per hardware thread. Throws std::system_error
  // when a thread cannot be started.
  explicit WorkerRuntime(unsigned threads = 0);
  // Stops the runtime if it still runs, then destroys what still waits on it: the handlers of
  // pending operations and, with them, the coroutines they would have resumed and what those
  // hold (a request in flight, a connection). Clients built on the runtime's executors must be
  // gone or unused by then.
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  // The worker's strand: where the worker and every task it starts run.
  boost::asio::any_io_executor executor() const;

  // Ends every task still on the runtime (none of them runs again) and waits for its threads.
  // Safe to call twice.
  void stop();

private:
  boost::asio::thread_pool pool_;
  boost::asio::any_io_executor worker_;
  bool stopped_ = false;
};

// The pool under a runtime's strand: where the local server and the shared HTTP client run.
// Any other executor is returned as it is.
boost::asio::any_io_executor pool_of(const boost::asio::any_io_executor& worker);

}  // namespace qel_app
