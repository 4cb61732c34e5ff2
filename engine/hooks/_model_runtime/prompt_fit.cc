#include "engine/hooks/_model_runtime/prompt_fit.h"

#include "engine/hooks/_model_runtime/chat_call.h"
#include "engine/hooks/_model_runtime/server_sizes.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace tamberlow::model_runtime {

namespace {

// Sends of one completion: the first, and again after each lesson of a
// refusal for size (a context a server without one in its words is told
// by halves, server_sizes.h).
constexpr int kMaxChatSends = 6;
// A part cut to fewer tokens than this says too little to be worth a call:
// a prompt that leaves its cuttable parts less cannot fit.
constexpr long long kMinPartTokens = 16;

// A slot's context as far as anything tells, and the tokens of it a prompt
// of `seams` parts may take with its answer.
struct Room {
  std::optional<long long> context;
  long long tokens = 0;
  long long chat_extra = 0;
};

Room room_for(const std::string& url, const FitCall& call, std::size_t seams) {
  const ServerSizes sizes = server_sizes(url);
  Room room;
  room.context = sizes.context ? sizes.context : call.started_context;
  room.chat_extra = sizes.chat_extra;
  if (room.context) {
    room.tokens = *room.context - call.max_tokens - sizes.chat_extra - static_cast<long long>(seams);
  }
  return room;
}

// The server's count of `text`, or its bytes when it cannot count.
long long count_or_bytes(const std::string& url, const std::string& text) {
  if (text.empty()) return 0;
  if (server_sizes(url).tokenizes) {
    if (std::optional<long long> n = count_tokens(url, text)) return *n;
  }
  return static_cast<long long>(text.size());
}

// The tokens each part may keep of `room`: its count when within an even
// share of what the smaller parts leave, else that share.
std::vector<long long> fair_shares(const std::vector<long long>& counts, long long room) {
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
  std::vector<long long> share(counts.size());
  long long left = room;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const long long even = left / static_cast<long long>(order.size() - k);
    if (counts[order[k]] <= even) {
      share[order[k]] = counts[order[k]];
      left -= counts[order[k]];
      continue;
    }
    for (std::size_t j = k; j < order.size(); ++j) share[order[j]] = even;
    break;
  }
  return share;
}

// `text` within `tokens` of the server: on its tokens, else on the share of
// its bytes that `counted` (the server's count, or the bytes) allows.
std::string cut_one(const std::string& url, const std::string& text, long long tokens, long long counted,
                    CutKeep keep) {
  if (server_sizes(url).tokenizes) {
    if (std::optional<CutText> cut = cut_to_tokens(url, text, tokens, keep)) return std::move(cut->text);
  }
  return cut_by_share(text, tokens, counted, keep);
}

}  // namespace

std::string joined(const PromptParts& parts) {
  std::string out;
  for (const PromptPart& p : parts) out += p.text;
  return out;
}

FittedPrompt fit_prompt(const std::string& url, const PromptParts& parts, const FitCall& call) {
  FittedPrompt out;
  out.text = joined(parts);
  const Room room = room_for(url, call, parts.size());
  // A token is at least a byte.
  out.tokens = static_cast<long long>(out.text.size());
  if (!room.context || *out.tokens <= room.tokens) return out;

  std::string fixed;
  for (const PromptPart& p : parts) {
    if (!p.cut) fixed += p.text;
  }
  const long long fixed_tokens = count_or_bytes(url, fixed);
  // A part of no more bytes than an even share of the room goes whole
  // whatever its count: only the longer ones are counted.
  const long long cuttable = std::count_if(parts.begin(), parts.end(), [](const PromptPart& p) { return p.cut; });
  const long long even = cuttable == 0 ? 0 : (room.tokens - fixed_tokens) / cuttable;
  std::vector<long long> counts;
  for (const PromptPart& p : parts) {
    if (!p.cut) continue;
    const long long bytes = static_cast<long long>(p.text.size());
    counts.push_back(bytes <= even ? bytes : count_or_bytes(url, p.text));
  }
  const long long total = std::accumulate(counts.begin(), counts.end(), fixed_tokens);
  out.tokens = total;
  if (total <= room.tokens) return out;

  const long long for_parts = room.tokens - fixed_tokens;
  long long least = 0;
  for (long long n : counts) least += std::min(n, kMinPartTokens);
  if (for_parts < least) {
    // What the prompt cannot do without, whatever the texts it is given:
    // its fixed parts, the least of each cuttable one, the answer and what
    // the server adds. A slot of this context fits every prompt of the
    // same instructions, however long the texts cut into it.
    out.needed = *room.context - room.tokens + fixed_tokens + cuttable * kMinPartTokens;
    out.cannot_fit = fmt::format(
        "its context of {} tokens a slot cannot hold the prompt's {} tokens that cannot be cut and an answer of {}",
        *room.context, fixed_tokens, call.max_tokens);
    return out;
  }

  const std::vector<long long> shares = fair_shares(counts, for_parts);
  std::string text;
  long long kept = fixed_tokens;
  std::size_t i = 0;
  for (const PromptPart& p : parts) {
    if (!p.cut) {
      text += p.text;
      continue;
    }
    const long long count = counts[i];
    const long long share = shares[i];
    ++i;
    kept += std::min(count, share);
    if (count <= share) {
      text += p.text;
    } else {
      text += cut_one(url, p.text, share, count, *p.cut);
      out.cut = true;
    }
  }
  out.text = std::move(text);
  out.tokens = kept;
  return out;
}

std::vector<std::string> split_to_fit(const std::string& url, const std::string& head, const std::string& text,
                                      const FitCall& call) {
  const Room room = room_for(url, call, 2);
  if (!room.context || static_cast<long long>(head.size() + text.size()) <= room.tokens) return {text};
  if (!server_sizes(url).tokenizes) return {text};
  const std::optional<long long> head_tokens = count_tokens(url, head);
  if (!head_tokens) return {text};
  const long long piece = room.tokens - *head_tokens;
  // Nothing fits beside the head: the completion says so.
  if (piece < kMinPartTokens) return {text};

  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::optional<CutText> cut = cut_to_tokens(url, std::string(rest), piece, CutKeep::kHead);
    if (!cut || !cut->cut || cut->text.empty()) break;
    std::size_t end = cut->text.size();
    // The line feed starts the next piece, as it starts the next window.
    const std::size_t nl = cut->text.rfind('\n');
    if (nl != std::string::npos && nl > 0 && nl >= end - end / 6) end = nl;
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // What the server took whole, or could no longer count (the completion
  // cuts it then).
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

FittedCompletion complete_fitted(const std::string& url, const PromptParts& parts, const FitCall& call) {
  FittedCompletion out;
  bool sent_again = false;
  for (int send = 0; send < kMaxChatSends; ++send) {
    const FittedPrompt prompt = fit_prompt(url, parts, call);
    out.cut = prompt.cut;
    if (!prompt.cannot_fit.empty()) {
      out.answer.reset();
      out.failure = prompt.cannot_fit;
      out.too_long = true;
      out.needed = prompt.needed;
      // Before it is given up for what was learnt: the server may have
      // been started again since, with a larger context.
      if (recheck_server_sizes(url)) continue;
      return out;
    }
    const ServerSizes before = server_sizes(url);
    ChatReply reply =
        chat_call(url, prompt.text, call.timeout, call.max_tokens, call.cancel, prompt.tokens, !sent_again);
    out.answer = std::move(reply.answer);
    out.failure = std::move(reply.failure);
    out.too_long = reply.refusal.has_value() && !reply.send_again;
    // Refused in words that name no limit: sent again as it was, once.
    if (reply.send_again) {
      sent_again = true;
      continue;
    }
    if (!out.too_long) return out;
    // Fit again only to what the refusal taught: else it would be refused
    // alike (unless the server is another one now).
    const ServerSizes after = server_sizes(url);
    if (after.context == before.context && after.chat_extra == before.chat_extra && !recheck_server_sizes(url)) {
      return out;
    }
  }
  return out;
}

}  // namespace tamberlow::model_runtime
