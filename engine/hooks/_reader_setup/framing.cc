#include "engine/base/text.h"
#include "engine/hooks/_reader_setup/reader_setup.h"

#include <cstdlib>

namespace tamberlow::reader_setup {

namespace {
constexpr const char* kDomainVar = "TAMBERLOW_EXTRACT_DOMAIN";
constexpr std::string_view kConversationalDomain = "conversational";
}  // namespace

std::string default_framing() {
  const char* env = std::getenv(kDomainVar);
  const std::string domain = base::lower(base::strip(env ? env : ""));
  return std::string(domain == kConversationalDomain ? CONVERSATIONAL_FRAMING : PROJECT_FRAMING);
}

std::string build_prompt(std::string_view context, std::string_view question, std::string_view framing) {
  std::string out;
  out.reserve(framing.size() + context.size() + question.size() + ANSWER_RULES.size() + 32);
  out.append(framing);
  out.append("\n\n");
  out.append(context);
  out.append("\n\nQUESTION: ");
  out.append(question);
  out.append("\n\n");
  out.append(ANSWER_RULES);
  out.append("\nANSWER:");
  return out;
}

}  // namespace tamberlow::reader_setup
