// Why the daemon kept a prompt waiting, when a model server holds it.
//
// A prompt's exchange that is still unanswered MODEL_HOLD_PING_SEC before its
// deadline has the daemon asked for its status beside it (ModelHoldProbe),
// on a connection of its own, and that question ends by the same deadline
// however the daemon answers (a daemon that trickles its status is given up
// there too), so the hook's whole run keeps its deadline. When the exchange
// goes unanswered and the status lists a model call unanswered for a second
// or more (its "model_waits": role, url, seconds, bulk), the words name that
// server, how long it has not answered, and what makes it answer in time;
// when none has waited that long but the status lists vectors of stored
// memories an embed server is making (its "vectors_under_way": url, made,
// total, seconds), they name that server and that work. Otherwise (no
// answer to the status either, no such call or work, a reply that cannot be
// read) there are no words: the caller keeps its own.
#pragma once

#include "engine/base/value.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tamberlow::prompt_hook {

inline constexpr double MODEL_HOLD_PING_SEC = 0.5;

// The words for a "ping" reply `status` (its "status" object) after the
// daemon at `sock` left a prompt unanswered for `timeout` seconds.
std::optional<std::string> model_hold_words(const std::string& sock, double timeout, const base::Json& status);

// The daemon's status, asked at `sock` from MODEL_HOLD_PING_SEC before
// `deadline` on unless the exchange it stands beside was answered first.
class ModelHoldProbe {
 public:
  using Clock = std::chrono::steady_clock;
  ModelHoldProbe(std::string sock, Clock::time_point deadline);
  // Calls the question off when it has not begun, and waits for one that
  // has (it ends by the deadline).
  ~ModelHoldProbe();
  ModelHoldProbe(const ModelHoldProbe&) = delete;
  ModelHoldProbe& operator=(const ModelHoldProbe&) = delete;

  // Once the exchange went unanswered to the deadline: the "status" the
  // daemon gave by then (nullopt without one); the words of it are
  // model_hold_words', or hold_reason's (load_hold.h) with the project.
  std::optional<base::Json> status();
  const std::string& sock() const { return sock_; }

 private:
  struct State;
  std::string sock_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tamberlow::prompt_hook
