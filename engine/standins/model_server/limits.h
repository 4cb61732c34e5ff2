// The sizes a local model server is started with, and what it refuses for
// them, in the words and statuses of the real server:
//   - an embedding input (its tokens + BOS and EOS) or a rerank pair
//     (query + document + 4) must fit one physical batch and a slot's
//     context: else HTTP 500, naming the first input that does not fit;
//   - a completion's prompt must fit a slot's context: else HTTP 400.
// A count equal to its limit fits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/standins/model_server/completion.h"  // Json

namespace tamberlow::standin {

struct Sizes {
  int ctx = 4096;    // -c: the whole context, shared by the slots
  int batch = 2048;  // -b: the logical batch
  int ubatch = 512;  // -ub: the physical batch, never above -b
  int slots = 1;     // -np

  int slot_ctx() const { return ctx / slots; }
};

// Tokens counted beside the texts themselves.
inline constexpr std::size_t kEmbedMarks = 2;      // BOS and EOS around an input
inline constexpr std::size_t kRerankMarks = 4;     // the marks around a query and document
inline constexpr std::size_t kMessageMarks = 4;    // a message's role and delimiters
inline constexpr std::size_t kPromptMarks = 3;     // the assistant's opening

struct Refusal {
  int status = 0;
  Json body;
  std::string html;          // sent instead of `body` when not empty (a proxy's page)
  std::size_t count = 0;     // the refused input's or prompt's tokens
  bool context = false;      // refused for a slot's context, not the physical batch
  bool prompt = false;       // a completion's prompt
};

// For embedding inputs and rerank pairs, by their counts in request order.
std::optional<Refusal> refuse_inputs(const Sizes& sizes, const std::vector<std::size_t>& counts);

// For a completion's prompt of `count` tokens.
std::optional<Refusal> refuse_prompt(const Sizes& sizes, std::size_t count);

// `r` in the words of another server: "older" (builds of 2024 to early
// 2025, no numbers), "count" (the input's count, not the batch size),
// "batch1" (a batch size of 1, not the server's), "proxy413" (a proxy in
// front of the server: HTTP 413 and an HTML page). Any other form leaves
// it as it is.
Refusal in_words(const Refusal& r, const std::string& form);

// A completion prompt's count: its messages' content tokens, kMessageMarks
// a message and kPromptMarks.
std::size_t prompt_tokens(const Json& messages);

}  // namespace tamberlow::standin
