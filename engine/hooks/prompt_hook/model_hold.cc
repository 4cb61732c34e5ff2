#include "engine/hooks/prompt_hook/model_hold.h"

#include "engine/hooks/_socket_shim/request.h"

#include <fmt/format.h>

namespace tamberlow::prompt_hook {

using base::Json;

namespace {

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

std::optional<std::string> model_hold_reason(const std::string& sock, double timeout) {
  try {
    const Json reply = socket_shim::call(sock, Json{{"op", "ping"}}, MODEL_HOLD_PING_SEC);
    if (!reply.is_object() || !reply.contains("status")) return std::nullopt;
    return model_hold_words(sock, timeout, reply["status"]);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tamberlow::prompt_hook
