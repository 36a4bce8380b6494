/*
 * Runs a worker's handlers one at a time on a thread pool of any size: the worker gets a strand
 * over the pool, and pool_of leads from that strand back to the pool for work that may run beside
 * it.
 */
#include "qel_app/worker/runtime.hpp"

#include <thread>

#include <boost/asio/strand.hpp>

namespace qel_app {

namespace {

using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

unsigned pool_size(unsigned asked) {
  if (asked != 0) return asked;
  // The standard lets this return 0 when the count is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

WorkerRuntime::WorkerRuntime(unsigned threads)
    : pool_(pool_size(threads)), worker_(boost::asio::make_strand(pool_.get_executor())) {}

// The pool's own destructor shuts its services down, which destroys the pending handlers.
WorkerRuntime::~WorkerRuntime() { stop(); }

boost::asio::any_io_executor WorkerRuntime::executor() const { return worker_; }

void WorkerRuntime::stop() {
  // Lets the destructor follow an explicit stop().
  if (stopped_) return;
  stopped_ = true;
  pool_.stop();
  pool_.join();
}

boost::asio::any_io_executor pool_of(const boost::asio::any_io_executor& worker) {
  if (const auto* s = worker.target<Strand>()) return s->get_inner_executor();
  return worker;
}

}  // namespace qel_app
