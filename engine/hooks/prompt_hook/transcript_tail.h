// Reading the agent's last written reply from the tail of a Claude Code
// session transcript (a JSON Lines file the host appends to while we read).
// Only a bounded window at the end of the file is read, so the cost does not
// grow with the session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::prompt_hook {

inline constexpr std::size_t SNIPPET_WINDOW_BYTES = 65536;
inline constexpr std::size_t SNIPPET_CAP = 400;

// Bytes read from the end of a file, in memory of their own. A fresh process
// that faults in a megabyte of new memory a page at a time spends more on it
// than on the rest of its run, so a large read lands in memory the kernel may
// back with one huge page.
class TailText {
 public:
  TailText() = default;
  TailText(TailText&& other) noexcept;
  TailText& operator=(TailText&& other) noexcept;
  TailText(const TailText&) = delete;
  TailText& operator=(const TailText&) = delete;
  ~TailText();

  std::string_view view() const { return text_; }

 private:
  friend std::optional<TailText> read_tail_text(const std::string& path, std::size_t n);
  char* map_ = nullptr;  // the read buffer when mapped for the read (else none)
  std::size_t map_size_ = 0;
  std::string owned_;  // the read buffer otherwise, or the sanitised text
  std::string_view text_;
};

// The last `n` bytes of the file (all of it when shorter), with invalid UTF-8
// replaced by U+FFFD; nothing when the file cannot be opened or read (a
// folder included).
std::optional<TailText> read_tail_text(const std::string& path, std::size_t n);

// The lines of valid UTF-8 text as base::split_lines cuts them (\n, \r,
// \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029; no trailing empty line),
// as views into `text`. In valid UTF-8 those byte patterns occur only as
// those characters, so a byte scan finds them without decoding: the voice
// check walks up to a megabyte of transcript on every prompt.
std::vector<std::string_view> line_views(std::string_view text);

// How records outside the host's format are met while walking.
enum class Shape {
  // Skipped: a line that is not an object, a "message" that is not an
  // object, a "content" that cannot be walked, a "text" that is not a string.
  kLenient,
  // Any of those makes the whole walk fail.
  kStrict,
};

// The "text" of the last qualifying block ("type" "text", non-empty "text")
// of the last "assistant" record in `window` that holds one; "" when none.
// Lines that are not valid JSON (the partial first line, a half-written last
// one) are skipped. Nothing when a kStrict walk meets an unexpected shape.
// `window` must be valid UTF-8 (read_tail_text gives it so).
std::optional<std::string> last_assistant_text(std::string_view window, Shape shape);

// The last `cap` code points of the white-space-collapsed text of the last
// assistant reply in the transcript's last 65,536 bytes; "" when there is
// none or the file cannot be read. "" stands for no transcript.
std::string _last_assistant_snippet(const std::string& transcript_path, std::size_t cap = SNIPPET_CAP);

}  // namespace tamberlow::prompt_hook
