/*
 * Turns a transcript into candidate memories by asking a language model about its windows and
 * cleaning up what comes back. The entry function cuts the text, sends a lone window from the
 * calling thread or several through a thread pool, then goes through the replies by itself in
 * window order. Unreadable replies are repaired at that point by asking again about smaller parts;
 * afterwards duplicates, prompt examples and copied transcript lines are dropped. Sending and
 * repair share one object that holds just the prompt head and the caller's callables, so the
 * workers can use it together.
 */
#include "engine/hooks/recall_daemon/extract/transcript_extraction.h"

#include "engine/base/log.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/extract/windowing.h"
#include "engine/inhouse/_llm_instructions/extraction_prompts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tamberlow::recall_daemon {
namespace {

constexpr const char* kRequestGlue = "\n\nTRANSCRIPT:\n";

// A piece of a window and the extractor's reply to it.
struct Reply {
  std::string piece;
  std::optional<std::string> text;
};
using WindowReplies = std::vector<Reply>;

// Keeps a reference to the caller's ExtractorAccess, not a copy, so it must not outlive the call
// that created it. Its methods are const because pool threads call them on the same object.
class Run {
 public:
  Run(const std::string& prompt, const ExtractorAccess& access) : head_(prompt + kRequestGlue), access_(access) {}

  std::optional<std::string> ask(const std::string& piece, const CompletionCall& call) const {
    return access_.complete(head_, piece, call);
  }

  // Stricter than the retry test in gen(): an empty string is refused here even when the parser
  // accepts it.
  bool usable(const std::optional<std::string>& reply) const {
    return reply && !reply->empty() && !access_.parse_failed(reply);
  }

  // A window in the pieces the extractor takes whole, and for each its
  // first try and, when it gave nothing usable, one retry. The retry never
  // starts a server: when the first try could not, a second start would
  // only wait as long again.
  WindowReplies gen(const std::string& window, bool spawn) const {
    // Pieces are asked one after another on this thread, so a window cut into several spends a
    // single time bound on all of them.
    const std::vector<std::string> pieces =
        access_.fit_window ? access_.fit_window(head_, window, spawn) : std::vector<std::string>{window};
    WindowReplies out;
    for (const std::string& piece : pieces) {
      auto reply = ask(piece, {spawn, std::nullopt, EXTRACT_MAX_TOKENS});
      // The second result replaces the first. An unreadable reply followed by no reply therefore
      // leaves the piece without text, and its window counts as failed instead of going to repair.
      if (!reply || access_.parse_failed(reply)) reply = ask(piece, {false, std::nullopt, EXTRACT_MAX_TOKENS});
      // The piece is stored beside its reply because the repair later halves exactly the text that
      // was sent.
      out.push_back({piece, std::move(reply)});
    }
    return out;
  }

  // `fn`, its calls to the extractor ending within a window's own bound
  // (ExtractorAccess::window_sec).
  template <typename Fn>
  auto within_window(Fn&& fn) const {
    // Held in a local so that the bound covers the whole of fn() and ends on return or exception.
    std::optional<model_runtime::RequestDeadline> bound;
    if (access_.window_sec > 0) bound.emplace(access_.window_sec, "a turn's extraction");
    return fn();
  }

  // gen() within the window's bound; `ran_out` is set when a piece got no
  // reply and the bound had passed.
  WindowReplies gen_within(const std::string& window, bool spawn, bool& ran_out) const {
    const auto began = std::chrono::steady_clock::now();
    WindowReplies out = within_window([&] { return gen(window, spawn); });
    // Both signs are needed. With a bound of 60 seconds, a missing reply after 2 seconds leaves
    // this false and the other windows are still tried.
    ran_out = access_.window_sec > 0 &&
              std::chrono::steady_clock::now() - began >= std::chrono::duration<double>(access_.window_sec) &&
              std::any_of(out.begin(), out.end(), [](const Reply& r) { return !r.text; });
    return out;
  }

  // Halves `piece` and collects the usable replies of its parts.
  std::vector<std::string> heal(const std::string& piece, int depth) const {
    // Halving counts code points, not bytes, so a cut never lands inside a UTF-8 sequence.
    const std::u32string text = base::to_u32(piece);
    const std::size_t mid = std::max<std::size_t>(1, text.size() / 2);
    // One character gives a cut of 1 and an empty second half; an empty text gives 0, which keeps
    // both substr() calls in range.
    const std::size_t cut = std::min(mid, text.size());
    std::vector<std::string> good;
    for (const std::u32string_view half : {std::u32string_view(text).substr(0, cut),
                                           std::u32string_view(text).substr(cut)}) {
      const std::string h = base::from_u32(half);
      auto reply = ask(h, {false, std::nullopt, EXTRACT_MAX_TOKENS});
      if (usable(reply)) {
        good.push_back(*reply);
        continue;
      }
      if (!reply) continue;  // no reply at all: nothing more for this half
      // With depth 2, a 3500-character piece gives halves of 1750, which are halved again at depth
      // 1. The resulting 875s are still over the minimum size, but the depth is used up, so they
      // go on to the last try.
      if (depth > 1 && half.size() > EXTRACT_REPAIR_MIN_CHARS) {
        for (auto& r : heal(h, depth - 1)) good.push_back(std::move(r));
        continue;
      }
      auto last = ask(h, {false, EXTRACT_LAST_TRY_TIMEOUT_SEC, EXTRACT_LAST_TRY_TOKENS});
      if (usable(last)) good.push_back(*last);
    }
    return good;
  }

  // Every window on a pool of workers; replies in window order.
  std::vector<WindowReplies> gen_all(const std::vector<std::string>& windows, int workers) const {
    std::vector<WindowReplies> raws(windows.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ran_out{false};  // a window went unanswered for its whole bound
    std::exception_ptr error;
    std::mutex error_mu;
    auto work = [&] {
      for (;;) {
        if (stop.load()) return;
        // The counter hands an index to one worker only. That worker alone writes raws[i], and the
        // vector is never resized, so the slots need no lock.
        std::size_t i = next.fetch_add(1);
        if (i >= windows.size()) return;
        if (ran_out.load()) {
          // A placeholder without text makes the window count as failed, just like one that was
          // asked in vain. Windows already being asked run on to their end.
          raws[i] = {Reply{windows[i], std::nullopt}};
          continue;
        }
        try {
          bool out_of_time = false;
          raws[i] = gen_within(windows[i], false, out_of_time);
          if (out_of_time) ran_out.store(true);
        } catch (...) {
          // An exception leaving a thread function would end the process, so the first one is kept
          // for the caller, and the other workers stop before taking another window.
          std::lock_guard<std::mutex> hold(error_mu);
          if (!error) error = std::current_exception();
          stop.store(true);
        }
      }
    };
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, workers)), windows.size());
    std::vector<std::thread> pool;
    // With the room reserved, adding a thread never moves those already in the pool.
    pool.reserve(n);
    try {
      for (std::size_t t = 0; t < n; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Near the process's thread limit: the workers already running and
      // this thread share the windows left.
      work();
    }
    // Joining comes before the rethrow: the workers use this function's locals, and destroying a
    // joinable std::thread terminates the process.
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    return raws;
  }

 private:
  const std::string head_;
  const ExtractorAccess& access_;
};

}  // namespace

std::string extraction_prompt(const base::DateTime& day, std::string_view domain) {
  std::string_view body;
  if (domain == "dev") {
    body = llm_instructions::EXTRACTION_PROMPT;
  } else if (domain == "conversational") {
    body = llm_instructions::EXTRACTION_PROMPT_CONVERSATIONAL;
  } else {
    throw std::out_of_range("unknown capture domain: " + std::string(domain));
  }
  return extraction_header(day) + std::string(body);
}

TranscriptExtraction extract_transcript_text(const std::string& transcript, const std::string& prompt,
                                             const ExtractorAccess& access) {
  TranscriptExtraction out;
  if (transcript.empty()) return out;
  // Normalized transcript lines, compared at the end with the normalized candidates to find those
  // that merely repeat a line.
  const std::set<std::string> line_keys = transcript_line_keys(transcript);
  const std::vector<std::string> windows = add_heads(cut_windows(transcript));
  const Run run(prompt, access);
  const std::string total = std::to_string(windows.size());

  std::vector<WindowReplies> raws;
  if (windows.size() == 1) {
    bool ran_out = false;
    // The lone window may start the extractor itself, so extractor_up() is not asked on this path.
    raws.push_back(run.gen_within(windows[0], true, ran_out));
  } else {
    // Asked once up front because the pool sends its requests with spawn off. Returning here
    // leaves `unparseable` unset, which tells a skipped run from one with zero unreadable windows.
    if (!access.extractor_up()) {
      out.failed = static_cast<int>(windows.size());
      base::log_line(
          "extraction skipped \u2014 extractor unavailable (gated or failed to spawn); backfill "
          "will resume when it loads\n");
      return out;
    }
    raws = run.gen_all(windows, access.workers());
  }

  // A window with a piece that got no reply failed (its other pieces'
  // candidates are kept).
  const int failed = static_cast<int>(std::count_if(raws.begin(), raws.end(), [](const WindowReplies& w) {
    return std::any_of(w.begin(), w.end(), [](const Reply& r) { return !r.text; });
  }));
  out.failed = failed;
  if (failed != 0) base::logf("extraction FAILED for {}/{} windows", failed, total);

  std::set<std::string> seen;
  std::vector<Json> merged;
  int still_unparseable = 0;
  for (const WindowReplies& window : raws) {
    std::vector<std::string> parts;
    bool unparseable = false;
    for (const Reply& r : window) {
      if (!r.text) continue;
      if (!access.parse_failed(r.text)) {
        parts.push_back(*r.text);
        continue;
      }
      // Repairs run one at a time on the calling thread, and a fresh time bound starts for each
      // unreadable piece.
      std::vector<std::string> healed = run.within_window([&] { return run.heal(r.piece, EXTRACT_REPAIR_DEPTH); });
      // A single usable part is enough for the piece to count as repaired, even if the rest of it
      // gave nothing.
      if (healed.empty()) unparseable = true;
      for (std::string& h : healed) parts.push_back(std::move(h));
    }
    if (unparseable) ++still_unparseable;
    for (const std::string& part : parts) {
      if (part.empty() || access.parse_failed(part)) continue;
      for (Json& c : access.parse_candidates(part)) {
        std::string key = scoring::_norm_text(c.is_object() && c.contains("text") && c["text"].is_string()
                                                  ? c["text"].get<std::string>()
                                                  : std::string());
        // The first wording wins. Since windows are read in transcript order, the result does not
        // depend on which worker finished first.
        if (key.empty() || !seen.insert(key).second) continue;
        merged.push_back(std::move(c));
      }
    }
  }
  out.unparseable = still_unparseable;
  if (still_unparseable != 0) {
    base::logf("extractor output unparseable for {}/{} windows even after halving (kept as empty)", still_unparseable,
               total);
  }

  // The echo filters run on the merged list, so a text repeated across windows is checked once.
  for (Json& c : merged) {
    std::string text = c.contains("text") && c["text"].is_string() ? c["text"].get<std::string>() : std::string();
    if (access.example_like(text)) continue;
    if (line_keys.count(scoring::_norm_text(text))) continue;
    out.candidates.push_back(std::move(c));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
