/*
 * Starts a pthread with a chosen stack size and joins it on destruction, move-assignment or an
 * explicit join; started_ marks which object still owns a running thread, so each thread is joined
 * exactly once.
 */
#include "utils/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace utils {
namespace {

void* Trampoline(void* arg) {
  // Owning the heap callable here frees it once the thread's work returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) throw std::system_error(err, std::generic_category(), "thread");
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  if (err == 0) err = pthread_create(&id_, &attr, &Trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot start a thread");
  // Released only after pthread_create succeeds; on any earlier failure owned still deletes the
  // callable.
  owned.release();  // the thread owns it now
  started_ = true;
}

Thread::~Thread() { join(); }

// The moved-from object loses started_, so only this one joins.
Thread::Thread(Thread&& other) noexcept : id_(other.id_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Joins the thread this object holds before taking over other's.
    join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void Thread::join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

}  // namespace utils
