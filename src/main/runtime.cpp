#include "main/runtime.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "errors/errors.hpp"

namespace tollmark {

Runtime::Runtime(unsigned threads)
    : threads_(threads > 0 ? threads : 1), ioc_(static_cast<int>(threads_)), work_(ioc_.get_executor()) {}

result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(threads));
    rt->workers_.reserve(rt->threads_ - 1);
    for (unsigned i = 1; i < rt->threads_; ++i) rt->workers_.emplace_back([r = rt.get()] { r->worker(); });
  } catch (const boost::system::system_error& e) {  // the reactor could not be created
    if (rt) rt->stop();
    return fail(IoError::from_errno(e.code().value()).debug());
  } catch (const std::system_error& e) {  // a thread could not be started
    if (rt) rt->stop();
    return fail(IoError::from_errno(e.code().value()).debug());
  }
  return rt;
}

Runtime::~Runtime() { stop(); }

void Runtime::worker() {
  {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  ioc_.run();
}

void Runtime::release_workers() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void Runtime::run() { ioc_.run(); }

void Runtime::stop() {
  work_.reset();
  ioc_.stop();
  release_workers();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace tollmark
