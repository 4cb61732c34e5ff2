// The slots of a model server: at most N requests are served at once, the
// others wait their turn in the order they came, as in a real server's
// queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamberlow::standin {

class Slots {
 public:
  explicit Slots(int count) : count_(count) {}

  // Waits for a slot, first come first served.
  void acquire();
  void release();

  int processing() const;  // requests in a slot
  int deferred() const;    // requests waiting for one

 private:
  const int count_;
  mutable std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // handed to the next request that comes
  std::uint64_t now_serving_ = 0;  // the oldest ticket not yet in a slot
  int busy_ = 0;
};

// Holds a slot for its lifetime.
class SlotHold {
 public:
  explicit SlotHold(Slots& slots) : slots_(slots) { slots_.acquire(); }
  ~SlotHold() { slots_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Slots& slots_;
};

}  // namespace tamberlow::standin
