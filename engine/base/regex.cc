#include "engine/base/regex.h"

#include "engine/base/text.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tamberlow::base {

namespace {

// Backtracking budget for one match call. PCRE2's own default (10 million)
// lets a catastrophic pattern spin for seconds on a short line; a few million
// steps is still far more than any sound pattern needs on texts of megabytes.
constexpr std::uint32_t kMatchLimit = 5'000'000;
// Heap for the interpreter's backtracking frames, in KiB.
constexpr std::uint32_t kHeapLimitKiB = 128 * 1024;
// JIT stack per thread: starts small, may grow to this size.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// Stacks of threads that ended, kept for the threads that start next. The
// daemon runs each request on a thread of its own, and a stack is a mapping
// of kJitStackMax bytes: mapping, faulting in and unmapping one per request
// cost more than the request's matches.
constexpr std::size_t kSpareJitStacks = 16;

struct SpareJitStacks {
  std::mutex mu;
  std::vector<pcre2_jit_stack*> stacks;
};

SpareJitStacks& spare_jit_stacks() {
  static auto* spares = new SpareJitStacks;  // never destroyed: threads may end after static destruction
  return *spares;
}

// Each thread owns one JIT stack, shared by every pattern it runs; a compiled
// pattern and its match context stay read-only after construction.
struct JitStackHolder {
  pcre2_jit_stack* stack = nullptr;
  ~JitStackHolder() {
    if (stack == nullptr) return;
    {
      SpareJitStacks& spares = spare_jit_stacks();
      std::lock_guard<std::mutex> lock(spares.mu);
      if (spares.stacks.size() < kSpareJitStacks) {
        spares.stacks.push_back(stack);
        return;
      }
    }
    pcre2_jit_stack_free(stack);
  }
};

pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local JitStackHolder holder;
  if (holder.stack == nullptr) {
    SpareJitStacks& spares = spare_jit_stacks();
    {
      std::lock_guard<std::mutex> lock(spares.mu);
      if (!spares.stacks.empty()) {
        holder.stack = spares.stacks.back();
        spares.stacks.pop_back();
      }
    }
    if (holder.stack == nullptr) holder.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  }
  return holder.stack;  // nullptr falls back to the small built-in stack
}

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string Match::str(std::size_t g) const {
  if (!has(g)) return "";
  return std::string(subject.substr(groups[g].first, groups[g].second - groups[g].first));
}

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  std::uint32_t captures = 0;

  ~Impl() {
    if (mctx != nullptr) pcre2_match_context_free(mctx);
    if (code != nullptr) pcre2_code_free(code);
  }

  // One match attempt. Running out of the match, depth, heap or JIT stack
  // budget counts as no match, as does any other matcher error: a pattern
  // that cannot be decided in budget must not stall or crash the caller.
  std::optional<Match> run(std::string_view subject, std::size_t pos, std::uint32_t options) const {
    if (pos > subject.size()) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options, md, mctx);
    std::optional<Match> out;
    if (rc > 0) {
      Match m;
      m.subject = subject;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      m.groups.reserve(captures + 1);
      for (std::uint32_t g = 0; g <= captures; ++g) {
        PCRE2_SIZE s = ov[2 * g], e = ov[2 * g + 1];
        if (s == PCRE2_UNSET || e == PCRE2_UNSET) {
          m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
        } else {
          m.groups.emplace_back(s, e);
        }
      }
      out = std::move(m);
    }
    pcre2_match_data_free(md);
    return out;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
  // MATCH_INVALID_UTF: subjects come from outside and may hold broken UTF-8.
  // With it, invalid bytes simply match nothing (not even "."), the valid text
  // around them still matches, and offsets stay byte offsets into the caller's
  // subject. Without it PCRE2 would reject the whole subject.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;

  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx == nullptr) throw std::bad_alloc();
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cctx, PCRE2_BSR_UNICODE);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &err_off, cctx);
  pcre2_compile_context_free(cctx);
  if (impl_->code == nullptr) {
    throw std::invalid_argument("bad regular expression at offset " + std::to_string(err_off) + ": " +
                                error_text(err) + " in " + std::string(pattern));
  }
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);

  impl_->mctx = pcre2_match_context_create(nullptr);
  if (impl_->mctx == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl_->mctx, kMatchLimit);
  pcre2_set_heap_limit(impl_->mctx, kHeapLimitKiB);
  // JIT is an optimisation only: when it is missing or the pattern cannot be
  // JIT-compiled, pcre2_match uses the interpreter with the same limits.
  // Match-time options JIT does not support (ANCHORED, ENDANCHORED) also make
  // pcre2_match fall back to the interpreter on its own.
  if (pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0) {
    pcre2_jit_stack_assign(impl_->mctx, thread_jit_stack, nullptr);
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const { return impl_->captures; }

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  // Like the original, a start beyond the end searches at the end.
  return impl_->run(subject, std::min(pos, subject.size()), 0);
}

std::optional<Match> Regex::match_at_start(std::string_view subject) const {
  return impl_->run(subject, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
  return impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// Matches in the order re.finditer yields them (Python 3.7+): after an empty
// match the next one may start at the same place only if it is not empty
// (NOTEMPTY_ATSTART), so "x*" over "axb" gives "", "x", "", "". A match that
// hits the budget ends the scan.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (std::optional<Match> m = impl_->run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0)) {
    // \K inside a lookaround could put the end before the start, but PCRE2
    // refuses that by default, so start <= end and the scan always advances.
    after_empty = m->end() == m->start();
    pos = std::max(pos, m->end());
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    std::size_t s = std::max(m.start(), last);
    out.emplace_back(subject.substr(last, s - last));
    for (std::size_t g = 1; g < m.groups.size(); ++g) out.push_back(m.str(g));
    last = std::max(last, m.end());
  }
  out.emplace_back(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    std::size_t s = std::max(m.start(), last);
    out.append(subject.substr(last, s - last));
    out.append(literal);
    last = std::max(last, m.end());
  }
  out.append(subject.substr(last));
  return out;
}

bool is_regex_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // Answers per code point: 0 unknown, 1 no, 2 yes. Racing threads store the
  // same answer. The table lives in zeroed static storage, so only the pages
  // of code points actually seen take memory.
  static std::array<std::atomic<unsigned char>, 0x110000> known{};
  std::atomic<unsigned char>& slot = known[cp];
  unsigned char answer = slot.load(std::memory_order_relaxed);
  if (answer == 0) {
    static const Regex word(R"(\w)");
    answer = word.full_match(from_u32(std::u32string(1, cp))).has_value() ? 2 : 1;
    slot.store(answer, std::memory_order_relaxed);
  }
  return answer == 2;
}

}  // namespace tamberlow::base
