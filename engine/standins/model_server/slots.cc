#include "engine/standins/model_server/slots.h"

namespace tamberlow::standin {

void Slots::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return ticket == now_serving_ && busy_ < count_; });
  ++now_serving_;
  ++busy_;
  // The next in line may take a slot that is still free.
  turn_.notify_all();
}

void Slots::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
  }
  turn_.notify_all();
}

int Slots::processing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

int Slots::deferred() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(next_ticket_ - now_serving_);
}

}  // namespace tamberlow::standin
