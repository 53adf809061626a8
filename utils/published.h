#pragma once

// A value that one writer at a time replaces whole and any number of
// threads read: the service's one way to publish a snapshot (the loaded
// policy, the base logger, the reload message, a parsed file). A reader
// takes the value in force as a shared_ptr<const T> and keeps it as long as
// it needs it; a later publish changes nothing for it.
//
// Why this way: snapshots are read on the query path, which takes no lock,
// so a read never waits for a writer nor for another reader. A mutex with a
// version counter would still lock on the first read after each publish,
// and std::atomic<std::shared_ptr> is no better: libstdc++ keeps a spin lock
// in the pointer (its is_lock_free() is false) and releases it in a way
// ThreadSanitizer cannot order. Here the value sits in one of two slots. A
// reader counts itself into the slot in force, checks that it is still in
// force (else it steps out and tries again: a publish came between) and
// copies the pointer. A writer fills the other slot, makes it the one in
// force, and waits for the readers still counted in the old slot, each
// copying one pointer, before it takes the old value out; so an old
// snapshot lives only as long as the readers that took it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace utils {

template <typename T>
class Published {
 public:
  // Nothing published yet: Load answers null.
  constexpr Published() = default;
  explicit Published(std::shared_ptr<const T> value) { slots_[0].value = std::move(value); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The value in force. Safe from any thread; takes no lock.
  std::shared_ptr<const T> Load() const {
    while (true) {
      const uint32_t in_force = current_.load();
      const Slot& slot = slots_[in_force];
      slot.readers.fetch_add(1);
      // Still in force: the writer that replaces it waits for this reader
      // before it touches the slot again.
      if (current_.load() == in_force) {
        std::shared_ptr<const T> value = slot.value;
        slot.readers.fetch_sub(1, std::memory_order_release);
        return value;
      }
      slot.readers.fetch_sub(1, std::memory_order_release);
    }
  }

  // Puts value in force and answers the value it replaced, so that the
  // caller decides where the last reference may go (outside its own locks).
  // Writers are serialised here; readers are never held up.
  std::shared_ptr<const T> Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(writer_mu_);
    const uint32_t old = current_.load(std::memory_order_relaxed);
    // No reader reads the spare slot: it was emptied after every reader
    // that found it in force had left, and others step out without reading.
    slots_[1 - old].value = std::move(value);
    current_.store(1 - old);
    Slot& left = slots_[old];
    // Sequentially consistent like the reader's count and check: a reader
    // this does not see counted in sees the new index and steps out.
    while (left.readers.load() != 0) std::this_thread::yield();
    return std::move(left.value);
  }

 private:
  // Apart from each other and from the index, so that readers counting
  // themselves in do not slow the index's readers.
  struct alignas(64) Slot {
    mutable std::atomic<uint32_t> readers{0};
    std::shared_ptr<const T> value;
  };

  alignas(64) std::atomic<uint32_t> current_{0};
  Slot slots_[2];
  std::mutex writer_mu_;
};

}  // namespace utils
