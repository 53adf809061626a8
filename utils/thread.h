#pragma once

// A joinable thread with a stack of a size the caller chooses. std::thread
// takes the process default (8 MiB on Linux, a large share of a 32-bit
// address space once a few hundred threads exist), so every long-lived
// thread of the service is started here with a size picked for its work.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace utils {

// Stack sizes of the service's threads. The smallest must hold the JSON
// decoders at the deepest nesting they accept (kJsonMaxDepth levels, which the
// recursive decoding into a JSON value needs about 2 MiB for); a test checks
// exactly that. Only touched pages cost memory. Sanitizers inflate frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif
inline constexpr size_t kSmallStackBytes = kStackScale * 4 * 1024 * 1024;   // network I/O
inline constexpr size_t kWorkerStackBytes = kStackScale * 8 * 1024 * 1024;  // handlers that may block, tasks

class Thread {
 public:
  Thread() = default;
  // Starts fn at once; throws std::system_error when no thread can be made
  // (nothing is left running then).
  Thread(size_t stack_bytes, std::function<void()> fn);
  ~Thread();  // joins, never terminates the process
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return started_; }
  void join();

 private:
  pthread_t id_{};
  bool started_ = false;
};

}  // namespace utils
