/*
 * Joins a framing, a context and a question into the reader model's prompt, and picks a framing
 * from the environment for callers that want one.
 */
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

// The pieces are views and own nothing: the caller's context, question and framing must outlive
// the array. Reordering them means changing kContextPiece and kQuestionPiece too.
std::array<std::string_view, 8> prompt_pieces(std::string_view context, std::string_view question,
                                              std::string_view framing) {
  return {framing, "\n\n", context, "\n\nQUESTION: ", question, "\n\n", ANSWER_RULES, "\nANSWER:"};
}

std::string build_prompt(std::string_view context, std::string_view question, std::string_view framing) {
  std::string out;
  for (std::string_view piece : prompt_pieces(context, question, framing)) out.append(piece);
  return out;
}

}  // namespace tamberlow::reader_setup
