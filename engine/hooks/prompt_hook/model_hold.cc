/*
 * Asks the daemon for its status while a prompt's exchange is still waiting, and words what it
 * reports about model servers. The probe's constructor starts a thread that sleeps until shortly
 * before the deadline, then pings through status_by and stores the result in State. status() joins
 * that thread and hands the result over, while the destructor calls off a ping that has not begun.
 * model_hold_words prefers a waiting model call and falls back to making_words.
 */
#include "engine/hooks/prompt_hook/model_hold.h"

#include "engine/hooks/_socket_shim/request.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

namespace tamberlow::prompt_hook {

using base::Json;
namespace ss = socket_shim;

namespace {

// A status is a few kilobytes; a reply past this is no status.
constexpr std::size_t kStatusReplyCap = 1 << 20;

// The "status" of the daemon's answer to "ping", all of the exchange by
// `deadline`; nullopt without one.
std::optional<Json> status_by(const std::string& sock, ModelHoldProbe::Clock::time_point deadline) {
  // Recomputed for every step, so connecting, sending and reading share one deadline: with 0.5 s
  // at the start and 0.3 s spent connecting, about 0.2 s remains. Once nothing remains it throws,
  // which ends the exchange as nullopt.
  const auto left = [&] {
    const double s = std::chrono::duration<double>(deadline - ModelHoldProbe::Clock::now()).count();
    if (!(s > 0)) throw ss::OsError(ETIMEDOUT, "timed out");
    return s;
  };
  try {
    ss::TransportConnection conn = ss::connect(sock, left());
    conn.settimeout(left());
    conn.sendall(ss::request_line(Json{{"op", "ping"}}));
    std::string buf = ss::read_until_newline(conn, kStatusReplyCap, left());
    conn.close();
    ss::refuse_cut_at_cap(buf, kStatusReplyCap);
    Json reply = ss::parse_reply(buf, ss::ReplyParse::kWholeBuffer);
    if (!reply.is_object() || !reply.contains("status")) return std::nullopt;
    return std::move(reply["status"]);
  } catch (...) {
    // This runs on the probe's thread, where an escaping exception would terminate the whole
    // program.
    return std::nullopt;
  }
}

// The words for the vectors of stored memories a model server is making,
// when no call of the daemon's has waited long: its calls wait their turn
// behind that work, one short call after another.
std::optional<std::string> making_words(const std::string& sock, double timeout, const Json& status) {
  if (!status.contains("vectors_under_way") || !status["vectors_under_way"].is_array()) return std::nullopt;
  for (const Json& m : status["vectors_under_way"]) {
    if (!m.is_object() || !m.contains("url") || !m["url"].is_string()) continue;
    return fmt::format(
        "the memory daemon at {} did not answer within {:g} s: its embed model server at {} is making the "
        "vectors of stored memories ({} of {} made in {:g} s), and the daemon's calls there wait their turn "
        "\u2014 the model server is slow or busy with other requests; memory comes back once it answers in time "
        "(give it more slots with -np, a smaller model or more cores), and `ping` lists what it waits on",
        sock, timeout, m["url"].get<std::string>(), m.value("made", 0), m.value("total", 0), m.value("seconds", 0.0));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> model_hold_words(const std::string& sock, double timeout, const Json& status) {
  if (!status.is_object()) return std::nullopt;
  if (!status.contains("model_waits") || !status["model_waits"].is_array()) {
    return making_words(sock, timeout, status);
  }
  // A prompt's own call says more than bulk work beside it.
  const Json* pick = nullptr;
  for (const Json& w : status["model_waits"]) {
    if (!w.is_object() || !w.contains("url") || !w["url"].is_string()) continue;
    // The first usable entry is taken, and a bulk one gives way to the first that is not bulk: for
    // bulk, prompt, prompt the second wins. A missing "bulk" counts as false.
    if (pick == nullptr || (pick->value("bulk", false) && !w.value("bulk", false))) pick = &w;
  }
  if (pick == nullptr) return making_words(sock, timeout, status);
  const Json& w = *pick;
  const std::string what = w.value("bulk", false) ? "making the vectors of stored memories" : "a prompt's call";
  return fmt::format(
      "the memory daemon at {} did not answer within {:g} s: it waits on its {} model server at {} ({}, unanswered "
      "for {:g} s) \u2014 the model server is slow or busy with other requests; memory comes back once it answers "
      "in time (give it more slots with -np, a smaller model or more cores), and `ping` lists what it waits on",
      sock, timeout, w.value("role", std::string("model")), w["url"].get<std::string>(), what,
      w.value("seconds", 0.0));
}

// Shared by the probe and its thread; mu guards both called_off and status.
struct ModelHoldProbe::State {
  std::mutex mu;
  std::condition_variable called_off_cv;
  bool called_off = false;
  std::optional<Json> status;
};

ModelHoldProbe::ModelHoldProbe(std::string sock, Clock::time_point deadline)
    : sock_(std::move(sock)), state_(std::make_shared<State>()) {
  // With a deadline 2 s away, the ping starts after about 1.5 s.
  const auto ask_at = deadline - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(MODEL_HOLD_PING_SEC));
  thread_ = std::thread([state = state_, sock = sock_, ask_at, deadline] {
    {
      std::unique_lock<std::mutex> lock(state->mu);
      // Returns true when called off and false when ask_at arrives. The lock's scope ends before
      // the ping, so mu is not held during network work.
      if (state->called_off_cv.wait_until(lock, ask_at, [&] { return state->called_off; })) return;
    }
    std::optional<Json> status = status_by(sock, deadline);
    std::lock_guard<std::mutex> lock(state->mu);
    state->status = std::move(status);
  });
}

ModelHoldProbe::~ModelHoldProbe() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing it
    // and going to sleep.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->called_off = true;
  }
  state_->called_off_cv.notify_all();
  // status() may have joined already; destroying a thread that is still joinable would terminate
  // the program.
  if (thread_.joinable()) thread_.join();
}

std::optional<Json> ModelHoldProbe::status() {
  // Join before locking: the thread needs mu to store its result, so the reverse order would
  // deadlock. Nothing is called off here, so an early call blocks until the ping has ended.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->status;
}

}  // namespace tamberlow::prompt_hook
