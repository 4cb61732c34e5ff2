#include "engine/hooks/_model_runtime/token_cut.h"

#include "engine/base/json_text.h"
#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/typed_lines.h"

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
  std::optional<long long> total;     // ... also when it holds more than the tokens asked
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
      const std::optional<long long> total = all ? std::optional<long long>(pieces->size()) : std::nullopt;
      if (edge == Edge::kHead) {
        return Window{char_start_before(text, ends[static_cast<std::size_t>(tokens) - 1]), {}, total};
      }
      const std::size_t first_kept = pieces->size() - static_cast<std::size_t>(tokens);
      return Window{char_start_after(text, from + ends[first_kept - 1]), {}, total};
    }
    if (all) {
      const long long total = static_cast<long long>(pieces->size());
      return Window{edge == Edge::kHead ? text.size() : 0, total, total};
    }
    size *= 4;
  }
}

// A prompt's two ends within `room` tokens, half each: where its head
// ends and its tail begins, or, when it fits `tokens` whole, that (with its
// count when the server gave one).
struct Ends {
  bool whole = false;
  std::optional<long long> count;
  std::size_t head_end = 0;
  std::size_t tail_start = 0;
};

std::optional<Ends> ends_within(const std::string& url, std::string_view text, long long room, long long tokens) {
  const long long head_tokens = room / 2;
  const std::optional<Window> head = edge_offset(url, text, head_tokens, Edge::kHead);
  if (!head) return std::nullopt;
  if (head->total && *head->total <= tokens) return Ends{true, head->total};
  const std::optional<Window> tail = edge_offset(url, text, room - head_tokens, Edge::kTail);
  if (!tail) return std::nullopt;
  if (tail->total && *tail->total <= tokens) return Ends{true, tail->total};
  // The two ends meet: the whole has no more tokens than the two.
  if (tail->offset <= head->offset) return Ends{true, std::nullopt};
  return Ends{false, std::nullopt, head->offset, tail->offset};
}

// Whether two kept spans of a text meet: nothing, or one line feed, lies
// between them.
bool adjacent(std::string_view text, std::size_t end, std::size_t begin) {
  return begin == end || (begin == end + 1 && text[end] == '\n');
}

// The tokens the marks around `lines` add beside their own: a marker
// before each run of lines that does not meet what is kept before it, and
// a token at each seam.
long long line_marks(std::string_view text, std::size_t head_end, const std::vector<LineSpan>& lines) {
  long long marks = 0;
  std::size_t end = head_end;
  for (const LineSpan& l : lines) {
    if (!adjacent(text, end, l.begin)) marks += static_cast<long long>(kCutMarker.size());
    marks += 2;
    end = l.end;
  }
  return marks;
}

// The tokens of each of `lines` of `text` with its line feed, as the
// server at `url` counts them in one call over the lines joined; their
// bytes (which bound tokens) when `url` is empty or the server cannot
// tell.
std::vector<long long> line_tokens(const std::string& url, std::string_view text, const std::vector<LineSpan>& lines) {
  std::vector<long long> out;
  out.reserve(lines.size());
  std::string joined;
  std::vector<std::size_t> line_ends;  // in `joined`, past each line feed
  for (const LineSpan& l : lines) {
    out.push_back(static_cast<long long>(l.end - l.begin + 1));
    joined.append(text.substr(l.begin, l.end - l.begin)).push_back('\n');
    line_ends.push_back(joined.size());
  }
  if (url.empty() || lines.empty()) return out;
  const std::optional<Json> doc = tokenize(url, joined, true);
  const std::optional<std::vector<std::string>> pieces = doc ? pieces_of(*doc) : std::nullopt;
  if (!pieces) return out;
  // Each token counts for the line its piece ends in.
  std::vector<long long> counted(lines.size(), 0);
  std::size_t line = 0;
  for (const std::size_t end : piece_ends(joined, *pieces)) {
    while (line + 1 < line_ends.size() && end > line_ends[line]) ++line;
    ++counted[line];
  }
  return counted;
}

// Lines of a text kept between the ends a cut keeps, in the text's order,
// and the tokens they take with their marks.
struct KeptLines {
  std::vector<LineSpan> lines;
  long long tokens = 0;
};

// The lines of `text` between the ends a cut keeps, [head_end,
// tail_start), those the ends cut through among them, that its writer may
// have typed: the likeliest part of a question first (typed_lines_first),
// as many as `room` tokens hold with their marks. Counted by the server at
// `url`, or by their bytes when `url` is empty.
KeptLines typed_between(const std::string& url, std::string_view text, std::size_t head_end, std::size_t tail_start,
                        long long room) {
  const std::size_t from = head_end == 0 ? 0 : text.rfind('\n', head_end - 1) + 1;
  const std::size_t to = std::min(text.find('\n', tail_start), text.size());
  std::vector<LineSpan> lines = typed_lines_first(text, from, to);
  // Only the first lines are counted, as many as hold several times the
  // bytes `room` tokens take of any text that reads as typed.
  const std::size_t most = static_cast<std::size_t>(std::max<long long>(0, room)) * kWindowBytesPerToken * 4;
  std::size_t bytes = 0;
  std::size_t considered = 0;
  while (considered < lines.size() && bytes <= most) {
    bytes += lines[considered].end - lines[considered].begin + 1;
    ++considered;
  }
  lines.resize(considered);
  const std::vector<long long> tokens = line_tokens(url, text, lines);
  KeptLines out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<LineSpan> with = out.lines;
    with.insert(std::upper_bound(with.begin(), with.end(), lines[i],
                                 [](const LineSpan& a, const LineSpan& b) { return a.begin < b.begin; }),
                lines[i]);
    const long long cost = tokens[i] + line_marks(text, head_end, with) - line_marks(text, head_end, out.lines);
    if (out.tokens + cost > room) continue;
    out.tokens += cost;
    out.lines = std::move(with);
  }
  return out;
}

// Moves the ends a cut keeps off the `lines` it keeps (in the text's
// order), so that none is cut: an end within one moves to its edge, and
// the lines the head or the tail then hold are theirs.
void keep_lines_whole(std::size_t& head_end, std::size_t& tail_start, std::vector<LineSpan>& lines) {
  for (const LineSpan& l : lines) {
    if (l.begin < head_end && head_end < l.end) head_end = l.begin;
    if (l.begin < tail_start && tail_start < l.end) tail_start = l.end;
  }
  std::erase_if(lines, [&](const LineSpan& l) { return l.begin < head_end || l.end > tail_start; });
}

// `text`'s head [0, head_end), the `lines` and its tail [tail_start, end),
// in order, the marker where something between two of them was left out.
std::string kept_spans(std::string_view text, std::size_t head_end, const std::vector<LineSpan>& lines,
                       std::size_t tail_start) {
  std::string out(text.substr(0, head_end));
  std::size_t end = head_end;
  auto add = [&](std::size_t begin, std::size_t stop) {
    if (adjacent(text, end, begin)) {
      out.append(text.substr(end, begin - end));
    } else {
      out += kCutMarker;
    }
    out.append(text.substr(begin, stop - begin));
    end = stop;
  };
  for (const LineSpan& l : lines) add(l.begin, l.end);
  if (lines.empty() || !adjacent(text, end, tail_start)) {
    out += kCutMarker;
    out.append(text.substr(tail_start));
  } else {
    add(tail_start, text.size());
  }
  return out;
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
  // Typed lines between the two ends (a question between two pasted logs)
  // are kept whole within half of the room, which the ends then share:
  // they are looked for between the ends at their shortest.
  std::optional<Ends> ends = ends_within(url, text, std::max<long long>(2, room / 2), tokens);
  if (!ends) return std::nullopt;
  if (ends->whole) return CutText{std::string(text), false, ends->count};
  KeptLines typed = typed_between(url, text, ends->head_end, ends->tail_start, room / 2);
  ends = ends_within(url, text, std::max<long long>(2, room - typed.tokens), tokens);
  if (!ends) return std::nullopt;
  if (ends->whole) return CutText{std::string(text), false, ends->count};
  if (typed.lines.empty()) return CutText{kept_spans(text, ends->head_end, {}, ends->tail_start), true, room + marker};
  keep_lines_whole(ends->head_end, ends->tail_start, typed.lines);
  // The ends moved off the lines, or took some of them in: what is kept
  // is counted as it is (a caller takes it for what the server surely got).
  std::string kept = kept_spans(text, ends->head_end, typed.lines, ends->tail_start);
  const std::optional<long long> counted = count_tokens(url, kept);
  return CutText{std::move(kept), true, counted};
}

std::optional<long long> count_up_to(const std::string& url, std::string_view text, long long limit) {
  limit = std::max<long long>(1, limit);
  const std::optional<Window> head = edge_offset(url, text, limit, Edge::kHead);
  if (!head) return std::nullopt;
  return head->whole ? *head->whole : limit + 1;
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
  // The typed lines take half of it at most, between the ends at their
  // shortest.
  const std::size_t least = keep_bytes / 4;
  KeptLines typed = typed_between("", text, char_start_before(text, least),
                                  char_start_after(text, text.size() - least), static_cast<long long>(keep_bytes / 2));
  const std::size_t half = (keep_bytes - std::min(keep_bytes, static_cast<std::size_t>(typed.tokens))) / 2;
  std::size_t head_end = char_start_before(text, half);
  std::size_t tail_start = char_start_after(text, text.size() - half);
  keep_lines_whole(head_end, tail_start, typed.lines);
  return kept_spans(text, head_end, typed.lines, tail_start);
}

}  // namespace tamberlow::model_runtime
