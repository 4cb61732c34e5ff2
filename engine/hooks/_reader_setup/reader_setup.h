// The reader model: the framing of its question prompts, the tier of model
// that suits this machine, finding an installed reader model file, and
// fetching one when none is installed.
#pragma once

#include "engine/hooks/_weights_download/weights_download.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::reader_setup {

// ---------------------------------------------------------------------------
// Prompt framing

inline constexpr std::string_view PROJECT_FRAMING =
    "You are answering questions about this project's recorded activity and shared memory (excerpts may carry "
    "[step N] or [m:id] markers).";
inline constexpr std::string_view TRAJECTORY_FRAMING =
    "You are answering questions about a recorded software-agent trajectory (an AI agent fixing a bug step by "
    "step; excerpts carry [step N] markers).";
inline constexpr std::string_view CONVERSATIONAL_FRAMING =
    "You are answering questions from your long-lived memory about this user and your past conversations with "
    "them (excerpts may carry dates and [m:id] markers).";
// Two lines; the dash before "never" is an em dash.
inline constexpr std::string_view ANSWER_RULES =
    "Answer concisely and specifically (exact commands/strings/step numbers when asked). If the context does not "
    "contain the answer, give your best supported inference.\n"
    "Record-truth rules: \"which step caused/led to understanding or discovering X\" means the EARLIEST recorded "
    "step whose content shows X (its first appearance), not a later more specific mention. \"Most reasonable next "
    "action after X\" means what the record ACTUALLY did next. NO EARLY COLLAPSE: when the record supports more "
    "than one reading of the question (a value later corrected; a step with both a literal content and an "
    "intended reference; two plausible referents), give EACH supported reading with its condition in one answer "
    "(\"at step N it was X; corrected to Y at step M\") \xE2\x80\x94 never silently pick one branch. VERIFY "
    "CITATIONS: before finalizing, check every step number and quoted value in your draft against the exact "
    "context line that supports it; a claim whose supporting line you cannot point to in the context must be "
    "corrected or dropped.";

// CONVERSATIONAL_FRAMING when TAMBERLOW_EXTRACT_DOMAIN, trimmed and
// lower-cased, is "conversational"; PROJECT_FRAMING otherwise. Read afresh
// on every call.
std::string default_framing();

// framing, "\n\n", context, "\n\nQUESTION: ", question, "\n\n", ANSWER_RULES,
// "\nANSWER:", joined as they are. The default framing is PROJECT_FRAMING
// itself, whatever the environment says.
std::string build_prompt(std::string_view context, std::string_view question,
                         std::string_view framing = PROJECT_FRAMING);

// build_prompt's pieces in their order, which joined are its prompt: the
// context is kContextPiece, the question kQuestionPiece, and every other
// piece is the framing, the rules or their glue.
inline constexpr std::size_t kContextPiece = 2;
inline constexpr std::size_t kQuestionPiece = 4;
std::array<std::string_view, 8> prompt_pieces(std::string_view context, std::string_view question,
                                              std::string_view framing = PROJECT_FRAMING);

// ---------------------------------------------------------------------------
// Model tiers and files

struct ReaderTier {
  long long min_ram_gb;  // least installed RAM (GiB) the tier is chosen for
  std::string name;      // file base name on the hub, quantisation included
  double approx_gb;      // download size, for the start message
};

// Largest first.
extern const std::vector<ReaderTier> READER_TIERS;

// The first tier whose min_ram_gb the RAM reaches; the last for anything below.
const ReaderTier& pick_reader_tier(long long ram_bytes);

// Installed physical RAM in bytes; 8 GiB when it cannot be measured.
long long _total_ram_bytes();

// The reader model file to use, "" when there is none: TAMBERLOW_READER_GGUF
// when set (as it stands, not checked), else under each root in turn
// (TAMBERLOW_MODELS_ROOT when set, then the models folder) and within it the
// folders "reader" then "reader32": "model.gguf", else the first "*.gguf" by
// character code.
std::string reader_gguf();

// Where reader_gguf() looks first: "reader/model.gguf" in the first of its
// roots; "" when neither root can be worked out. What a user who has no
// reader model is told to put there.
std::string first_reader_place();

// reader_gguf() when it finds one; else downloads the tier's model for this
// machine to <models folder>/reader/model.gguf and returns that path, or ""
// when the download failed (reported through `log`). Throws when the folder
// cannot be made; an exception from `log` passes through.
std::string ensure_reader(const weights_download::LogWriter& log = weights_download::stderr_log);

}  // namespace tamberlow::reader_setup
