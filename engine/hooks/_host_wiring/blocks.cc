#include "engine/hooks/_host_wiring/blocks.h"

#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_file.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/toml_check.h"

#include <fmt/format.h>

namespace tamberlow::host_wiring {

namespace internal {

namespace {

constexpr Markers kMd{MD_BEGIN, MD_END};
constexpr Markers kToml{TOML_BEGIN, TOML_END};

// Every marker shares this name; content that carries a marker (a memory
// quoting one, a path) gets a blank in place of the hyphen, so the text reads
// the same to a person and can never close or open a block. The altered text
// holds no "tamberlow-memory" and starts and ends with characters that name
// lacks, so no new marker can form across its edges.
constexpr std::string_view kMarkerName = "tamberlow-memory";
constexpr std::string_view kInertName = "tamberlow memory";

std::string neutralise(std::string_view content) {
  std::string out(content);
  for (std::string_view marker : {MD_BEGIN, MD_END, TOML_BEGIN, TOML_END}) {
    if (out.find(marker) == std::string::npos) continue;
    const std::string inert = base::replace_all(marker, kMarkerName, kInertName);
    out = base::replace_all(out, marker, inert);
  }
  return out;
}

std::string lstrip_lf(std::string_view s) {
  const std::size_t b = s.find_first_not_of('\n');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

}  // namespace

std::string block_text(const Markers& m, std::string_view content) {
  return std::string(m.begin) + "\n" + base::rstrip(neutralise(content)) + "\n" + std::string(m.end);
}

std::optional<Found> find_block(std::string_view text, const Markers& m) {
  const std::size_t first_begin = text.find(m.begin);
  if (first_begin == std::string_view::npos) return std::nullopt;
  for (std::size_t e = text.find(m.end); e != std::string_view::npos; e = text.find(m.end, e + 1)) {
    if (e < m.begin.size()) continue;
    const std::size_t b = text.rfind(m.begin, e - m.begin.size());
    if (b == std::string_view::npos) continue;  // an end marker with nothing to close
    return Found{b, e + m.end.size(), true};
  }
  return Found{first_begin, first_begin + m.begin.size(), false};
}

std::string join_around(std::string_view text, const Found& f) {
  return base::rstrip(text.substr(0, f.from)) + "\n" + lstrip_lf(text.substr(f.to));
}

}  // namespace internal

using namespace internal;

namespace {

// The file's text joined around its block; nullopt when the file is missing,
// unreadable or holds no begin marker (then nothing is written).
std::optional<std::string> text_without_block(const FileRead& read, const std::string& path, const Markers& m) {
  std::optional<std::string> text = text_of_read(read, path, true);
  if (!text) return std::nullopt;
  std::optional<Found> f = find_block(*text, m);
  if (!f) return std::nullopt;
  return join_around(*text, *f);
}

}  // namespace

void write_md_block(const std::string& path, std::string_view content) {
  rewrite_file(
      path,
      [&](const FileRead& read) -> std::optional<std::string> {
        const std::string text = *text_of_read(read, path, false);
        const std::string block = block_text(kMd, content);
        std::optional<Found> f = find_block(text, kMd);
        if (f && f->complete) return text.substr(0, f->from) + block + text.substr(f->to);
        if (!base::strip(text).empty()) return base::rstrip(text) + "\n\n" + block + "\n";
        return block + "\n";
      },
      false);
}

void remove_md_block(const std::string& path) {
  rewrite_file(
      path,
      [&](const FileRead& read) -> std::optional<std::string> {
        std::optional<std::string> joined = text_without_block(read, path, kMd);
        if (!joined) return std::nullopt;
        const std::string text = base::strip(*joined);
        return text.empty() ? std::string() : text + "\n";
      },
      false);
}

std::string strip_toml_block(std::string_view txt) {
  std::optional<Found> f = find_block(txt, kToml);
  if (!f) return base::strip(txt);
  return base::strip(join_around(txt, *f));
}

namespace {

// `rest` with `block` at its head (prepend) or its end.
std::string with_block_at_edge(const std::string& rest, const std::string& block, bool prepend) {
  if (rest.empty()) return block + "\n";
  return prepend ? block + "\n\n" + rest + "\n" : rest + "\n\n" + block + "\n";
}

// `rest` with the block of `content` in front of the first line that opens a
// table where the file keeps every value it had and gains the block's, else
// at its end; nullopt when no place does. A line that only looks like a
// table header (inside a multi-line string or array) fails the test.
std::optional<std::string> with_block_before_a_table(const std::string& rest, std::string_view content) {
  const std::string block = block_text(kToml, content);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t eol = rest.find('\n', at);
    const std::size_t next = eol == std::string::npos ? rest.size() : eol + 1;
    const std::size_t first = rest.find_first_not_of(" \t", at);
    if (first < next && rest[first] == '[') {
      const std::string head = base::rstrip(std::string_view(rest).substr(0, at));
      std::string out = (head.empty() ? std::string() : head + "\n\n") + block + "\n\n" + rest.substr(at) + "\n";
      if (toml_adds_exactly(rest, content, out)) return out;
    }
    at = next;
  }
  std::string out = with_block_at_edge(rest, block, false);
  if (toml_adds_exactly(rest, content, out)) return out;
  return std::nullopt;
}

}  // namespace

void write_toml_block(const std::string& path, std::string_view content, bool prepend, std::string_view table_form) {
  rewrite_file(
      path,
      [&](const FileRead& read) -> std::optional<std::string> {
        const std::string text = *text_of_read(read, path, false);
        const std::string rest = strip_toml_block(text);
        std::string out = with_block_at_edge(rest, block_text(kToml, content), prepend);
        // The host must still be able to read its configuration, with every
        // value it had: a table the user defines with a header of its own
        // cannot take keys from the head of the file, and a user's key of
        // the same name would be defined twice. A file that does not parse
        // now is no reason to refuse.
        if (!toml_error(rest) && !toml_adds_exactly(rest, content, out)) {
          std::optional<std::string> placed;
          if (!table_form.empty()) placed = with_block_before_a_table(rest, table_form);
          if (!placed) {
            throw HostFileError(fmt::format(
                "{} would not be valid TOML with the tamberlow-memory block; left as it is: {}", path,
                toml_error(out).value_or("its own settings would change")));
          }
          out = std::move(*placed);
        }
        return out;
      },
      true);
}

void remove_toml_block(const std::string& path) {
  rewrite_file(
      path,
      [&](const FileRead& read) -> std::optional<std::string> {
        std::optional<std::string> joined = text_without_block(read, path, kToml);
        if (!joined) return std::nullopt;
        return base::rstrip(*joined) + "\n";
      },
      false);
}

}  // namespace tamberlow::host_wiring
