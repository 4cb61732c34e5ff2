#include "engine/hooks/prompt_hook/transcript_tail.h"

#include "engine/base/fd_read.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/value.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tamberlow::prompt_hook {

namespace {

using base::Json;

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads below this size go into an ordinary string: a few pages fault in
// quicker than a mapping is made.
constexpr std::size_t kMappedReadMin = 256 * 1024;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Private anonymous memory for a large read: `capacity` bytes starting on a
// huge-page boundary, advised for huge pages (the advice is only a hint).
struct Mapping {
  char* base = nullptr;
  std::size_t size = 0;
  char* data = nullptr;
  std::size_t capacity = 0;
};

std::optional<Mapping> map_buffer(std::size_t capacity) {
  Mapping m;
  m.capacity = round_up(capacity, kHugePage);
  m.size = m.capacity + kHugePage;
  void* p = ::mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  m.base = static_cast<char*>(p);
  m.data = m.base + (round_up(reinterpret_cast<std::uintptr_t>(m.base), kHugePage) -
                     reinterpret_cast<std::uintptr_t>(m.base));
  (void)::madvise(m.data, m.capacity, MADV_HUGEPAGE);
  return m;
}

// Fills `buf` (of `capacity` bytes) from `offset` onwards; returns the bytes
// read until the end of the file or until the buffer is full, nothing on a
// read failure.
std::optional<std::size_t> fill(int fd, off_t offset, char* buf, std::size_t capacity) {
  std::size_t used = 0;
  while (used < capacity) {
    ssize_t n = ::pread(fd, buf + used, capacity - used, offset + static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

// Bytes from `offset` to the end of the file as it is while we read. The
// buffer is sized for the `expected` bytes up front, with
// one spare byte that shows whether the file grew meanwhile (then it doubles).
// `map` and `map_size` receive the mapping when the bytes went into one, and
// `text` views the bytes wherever they are.
bool read_from(int fd, off_t offset, std::size_t expected, char*& map, std::size_t& map_size, std::string& owned,
               std::string_view& text) {
  std::size_t used = 0;
  if (expected >= kMappedReadMin) {
    if (std::optional<Mapping> m = map_buffer(expected + 1)) {
      map = m->base;
      map_size = m->size;
      for (;;) {
        std::optional<std::size_t> got = fill(fd, offset + static_cast<off_t>(used), m->data + used, m->capacity - used);
        if (!got) return false;
        used += *got;
        if (used < m->capacity) break;
        std::optional<Mapping> bigger = map_buffer(m->capacity * 2);
        if (!bigger) return false;
        std::memcpy(bigger->data, m->data, used);
        ::munmap(m->base, m->size);
        m = bigger;
        map = m->base;
        map_size = m->size;
      }
      text = std::string_view(m->data, used);
      return true;
    }
  }
  owned.assign(expected + 1, '\0');
  for (;;) {
    std::optional<std::size_t> got = fill(fd, offset + static_cast<off_t>(used), owned.data() + used, owned.size() - used);
    if (!got) return false;
    used += *got;
    if (used < owned.size()) break;
    owned.resize(owned.size() * 2);
  }
  owned.resize(used);
  text = owned;
  return true;
}

bool ascii_only(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

// Whether any of the 8 bytes at `p` is below 0x20 or above 0x7F, the only
// bytes a line boundary can start with. It may answer true for a clean word
// (the subtraction borrows across bytes) but never false for one that holds
// such a byte, so plain text is skipped a word at a time.
bool may_hold_break(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (((w - kOnes * 0x20) | w) & kHighs) != 0;
}

// Only a line that starts as an object can be a record; anything else is a
// torn line or a value of the wrong shape and must be decoded to tell which.
bool starts_as_object(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '{';
}

// A line that starts as an object can only be an assistant record when the
// word appears in it literally or could be spelt with \u escapes (no other
// JSON escape yields a letter). Every other such line is skipped under both
// walks whether it decodes or not, so it need not be decoded at all: this
// keeps the walk cheap on windows full of tool output.
bool may_be_assistant(std::string_view line) {
  return line.find("assistant") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> line_views(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && !may_hold_break(s.data() + i)) {
      i += 8;
      continue;
    }
    const unsigned char c = at(i);
    std::size_t brk = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      brk = 1;
    } else if (c == '\r') {
      brk = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < s.size() && at(i + 1) == 0x85) {
      brk = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      brk = 3;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

TailText::TailText(TailText&& other) noexcept { *this = std::move(other); }

TailText& TailText::operator=(TailText&& other) noexcept {
  if (this == &other) return *this;
  if (map_ != nullptr) ::munmap(map_, map_size_);
  const bool in_owned = other.map_ == nullptr || other.text_.data() == other.owned_.data();
  map_ = std::exchange(other.map_, nullptr);
  map_size_ = std::exchange(other.map_size_, 0);
  owned_ = std::move(other.owned_);
  text_ = in_owned ? std::string_view(owned_) : other.text_;
  other.owned_.clear();
  other.text_ = {};
  return *this;
}

TailText::~TailText() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

std::optional<TailText> read_tail_text(const std::string& path, std::size_t n) {
  // Never a pipe or a device: the hook must not hang or read without end.
  Fd f{base::open_regular_file(path)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
  TailText out;
  if (!read_from(f.fd, start, static_cast<std::size_t>(size - start), out.map_, out.map_size_, out.owned_, out.text_)) {
    return std::nullopt;
  }
  if (!ascii_only(out.text_) && !base::is_valid_utf8(out.text_)) {
    out.owned_ = base::sanitize_utf8(out.text_);
    out.text_ = out.owned_;
  }
  return out;
}

std::optional<std::string> last_assistant_text(std::string_view window, Shape shape) {
  const bool strict = shape == Shape::kStrict;
  std::string last;
  bool last_is_text = true;  // a strict walk may take a non-string "text"
  for (std::string_view line : line_views(window)) {
    if (starts_as_object(line) && !may_be_assistant(line)) continue;
    std::optional<Json> rec = base::parse_json(line);
    if (!rec) continue;
    if (!rec->is_object()) {
      if (strict) return std::nullopt;
      continue;
    }
    const Json* type = base::find(*rec, "type");
    if (type == nullptr || *type != "assistant") continue;

    Json message = base::get_or(*rec, "message", Json::object());
    if (!message.is_object()) {
      if (strict) return std::nullopt;
      continue;
    }
    Json content = base::get_or(message, "content", Json::array());
    if (content.is_number() || content.is_boolean()) {
      if (strict) return std::nullopt;
      continue;
    }
    // A string or an object walks as characters or keys: no block qualifies.
    if (!content.is_array()) continue;

    for (const Json& block : content) {
      if (!block.is_object()) continue;
      const Json* btype = base::find(block, "type");
      if (btype == nullptr || *btype != "text") continue;
      const Json* text = base::find(block, "text");
      if (text == nullptr || !base::truthy(*text)) continue;
      if (text->is_string()) {
        last = text->get<std::string>();
        last_is_text = true;
      } else if (strict) {
        last.clear();
        last_is_text = false;
      }
    }
  }
  if (!last_is_text) return std::nullopt;
  return last;
}

std::string _last_assistant_snippet(const std::string& transcript_path, std::size_t cap) {
  if (transcript_path.empty()) return "";
  std::optional<TailText> window = read_tail_text(transcript_path, SNIPPET_WINDOW_BYTES);
  if (!window) return "";
  std::optional<std::string> text = last_assistant_text(window->view(), Shape::kLenient);
  if (!text || text->empty()) return "";
  std::string collapsed = base::join(base::split_ws(*text), " ");
  if (base::cp_len(collapsed) <= cap) return collapsed;
  return base::cp_slice(collapsed, -static_cast<long long>(cap), static_cast<long long>(collapsed.size()));
}

}  // namespace tamberlow::prompt_hook
