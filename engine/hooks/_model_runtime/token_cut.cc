#include "engine/hooks/_model_runtime/token_cut.h"

#include "engine/base/json_text.h"
#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/server_sizes.h"

#include <algorithm>
#include <vector>

namespace tamberlow::model_runtime {

namespace {

using base::Json;

constexpr double kTokenizeTimeoutSec = 5.0;
// The first window asked about holds this many bytes per token wanted (at
// least kFirstWindowMin); a window that holds too few tokens is asked again
// four times as large.
constexpr std::size_t kWindowBytesPerToken = 6;
constexpr std::size_t kFirstWindowMin = 4096;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `at` moved back (or forward) to the start of a UTF-8 character.
std::size_t char_start_before(std::string_view s, std::size_t at) {
  at = std::min(at, s.size());
  while (at > 0 && at < s.size() && continuation(s[at])) --at;
  return at;
}
std::size_t char_start_after(std::string_view s, std::size_t at) {
  while (at < s.size() && continuation(s[at])) ++at;
  return at;
}

// The bytes each token of a /tokenize reply with pieces stands for; nullopt
// when the reply holds no pieces.
std::optional<std::vector<std::string>> pieces_of(const Json& doc) {
  const Json* tokens = doc.is_object() ? base::find(doc, "tokens") : nullptr;
  if (tokens == nullptr || !tokens->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(tokens->size());
  for (const Json& t : *tokens) {
    const Json* piece = t.is_object() ? base::find(t, "piece") : nullptr;
    if (piece == nullptr) return std::nullopt;
    if (piece->is_string()) {
      out.push_back(piece->get<std::string>());
    } else if (piece->is_array()) {
      // A piece that is not whole UTF-8 comes as its bytes.
      std::string bytes;
      for (const Json& b : *piece) {
        if (!b.is_number_integer()) return std::nullopt;
        bytes.push_back(static_cast<char>(b.get<long long>() & 0xFF));
      }
      out.push_back(std::move(bytes));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Json> tokenize(const std::string& url, std::string_view text, bool with_pieces) {
  Json body = Json::object();
  body["content"] = std::string(text);
  body["add_special"] = false;
  body["with_pieces"] = with_pieces;
  try {
    const ModelReply r = model_call(url, {"POST", "/tokenize", base::dump_spaced(body, base::NonAscii::kEscape),
                                          kTokenizeTimeoutSec, tokenize_answer_cap(text.size()), nullptr});
    if (!r.ok()) return std::nullopt;
    return base::parse_json(r.body);
  } catch (...) {
    return std::nullopt;
  }
}

// The end offset in `window` of each piece, in order: pieces are matched
// against the text (a piece may carry a leading space the text lacks, as a
// tokenizer's added word mark), so the offsets are the text's own.
std::vector<std::size_t> piece_ends(std::string_view window, const std::vector<std::string>& pieces) {
  std::vector<std::size_t> ends;
  ends.reserve(pieces.size());
  std::size_t pos = 0;
  for (const std::string& p : pieces) {
    if (window.compare(pos, p.size(), p) == 0) {
      pos += p.size();
    } else if (!p.empty() && p.front() == ' ' && window.compare(pos, p.size() - 1, std::string_view(p).substr(1)) == 0) {
      pos += p.size() - 1;
    } else {
      pos += p.size();
    }
    pos = std::min(pos, window.size());
    ends.push_back(pos);
  }
  return ends;
}

struct Window {
  std::size_t offset = 0;             // of the kept part in the text (tail) or its end (head)
  std::optional<long long> whole;     // the text's whole count, when the window was all of it
};

enum class Edge { kHead, kTail };

// The byte offset in `text` after its first `tokens` tokens (kHead) or
// where its last `tokens` tokens begin (kTail), or the whole count when the
// text has no more. The server counts windows of the text from that edge,
// four times larger each time, until one holds more than `tokens`. nullopt
// when the server cannot tell.
std::optional<Window> edge_offset(const std::string& url, std::string_view text, long long tokens, Edge edge) {
  std::size_t size = std::max<std::size_t>(kFirstWindowMin, static_cast<std::size_t>(tokens) * kWindowBytesPerToken);
  for (;;) {
    const bool all = size >= text.size();
    const std::size_t from = all || edge == Edge::kHead ? 0 : char_start_after(text, text.size() - size);
    const std::size_t to = all || edge == Edge::kTail ? text.size() : char_start_before(text, size);
    const std::string_view window = text.substr(from, to - from);
    const std::optional<Json> doc = tokenize(url, window, true);
    if (!doc) return std::nullopt;
    const std::optional<std::vector<std::string>> pieces = pieces_of(*doc);
    if (!pieces) {
      note_no_pieces(url);
      return std::nullopt;
    }
    // The token at the window's cut may be a piece of a longer one of the text.
    const long long usable = static_cast<long long>(pieces->size()) - (all ? 0 : 1);
    if (usable > tokens) {
      const std::vector<std::size_t> ends = piece_ends(window, *pieces);
      if (edge == Edge::kHead) return Window{char_start_before(text, ends[static_cast<std::size_t>(tokens) - 1]), {}};
      const std::size_t first_kept = pieces->size() - static_cast<std::size_t>(tokens);
      return Window{char_start_after(text, from + ends[first_kept - 1]), {}};
    }
    if (all) return Window{edge == Edge::kHead ? text.size() : 0, static_cast<long long>(pieces->size())};
    size *= 4;
  }
}

}  // namespace

std::optional<CutText> cut_to_tokens(const std::string& url, std::string_view text, long long tokens, CutKeep keep) {
  tokens = std::max<long long>(1, tokens);
  if (static_cast<long long>(text.size()) <= tokens) return CutText{std::string(text), false, std::nullopt};
  if (keep == CutKeep::kHead) {
    const std::optional<Window> head = edge_offset(url, text, tokens, Edge::kHead);
    if (!head) return std::nullopt;
    if (head->whole) return CutText{std::string(text), false, head->whole};
    return CutText{std::string(text.substr(0, head->offset)), true, tokens};
  }
  // The marker's bytes bound its tokens.
  const long long marker = static_cast<long long>(kCutMarker.size());
  const long long room = std::max<long long>(2, tokens - marker);
  const long long head_tokens = room / 2;
  const long long tail_tokens = room - head_tokens;
  const std::optional<Window> head = edge_offset(url, text, head_tokens, Edge::kHead);
  if (!head) return std::nullopt;
  if (head->whole && *head->whole <= tokens) return CutText{std::string(text), false, head->whole};
  const std::optional<Window> tail = edge_offset(url, text, tail_tokens, Edge::kTail);
  if (!tail) return std::nullopt;
  if (tail->whole && *tail->whole <= tokens) return CutText{std::string(text), false, tail->whole};
  if (tail->offset <= head->offset) return CutText{std::string(text), false, std::nullopt};
  std::string out(text.substr(0, head->offset));
  out += kCutMarker;
  out += text.substr(tail->offset);
  return CutText{std::move(out), true, head_tokens + tail_tokens + marker};
}

std::optional<long long> count_tokens(const std::string& url, std::string_view text) {
  const std::optional<Json> doc = tokenize(url, text, false);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* tokens = base::find(*doc, "tokens");
  if (tokens == nullptr || !tokens->is_array()) return std::nullopt;
  return static_cast<long long>(tokens->size());
}

std::string cut_by_share(std::string_view text, long long tokens, long long counted, CutKeep keep) {
  if (counted <= 0 || tokens >= counted) return std::string(text);
  const double share = 0.9 * static_cast<double>(std::max<long long>(1, tokens)) / static_cast<double>(counted);
  const std::size_t keep_bytes = static_cast<std::size_t>(static_cast<double>(text.size()) * share);
  if (keep == CutKeep::kHead) return std::string(text.substr(0, char_start_before(text, keep_bytes)));
  const std::size_t half = keep_bytes / 2;
  std::string out(text.substr(0, char_start_before(text, half)));
  out += kCutMarker;
  out += text.substr(char_start_after(text, text.size() - half));
  return out;
}

}  // namespace tamberlow::model_runtime
