#include "engine/hooks/prompt_hook/model_hold.h"

#include "engine/hooks/_socket_shim/request.h"

#include <fmt/format.h>

namespace tamberlow::prompt_hook {

using base::Json;

std::optional<std::string> model_hold_words(const std::string& sock, double timeout, const Json& status) {
  if (!status.is_object() || !status.contains("model_waits") || !status["model_waits"].is_array()) return std::nullopt;
  // A prompt's own call says more than bulk work beside it.
  const Json* pick = nullptr;
  for (const Json& w : status["model_waits"]) {
    if (!w.is_object() || !w.contains("url") || !w["url"].is_string()) continue;
    if (pick == nullptr || (pick->value("bulk", false) && !w.value("bulk", false))) pick = &w;
  }
  if (pick == nullptr) return std::nullopt;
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
