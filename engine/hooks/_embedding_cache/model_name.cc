/*
 * Builds, reads and compares the text names that tie cached vectors to a model. joined() writes a
 * name as a source line followed by optional marked lines, and parts_of() splits it again; the
 * public functions work through these two, so the format is defined only here. An unknown fact is
 * an empty string or a width of 0, and comparisons let it pass rather than count it as a
 * difference.
 */
#include "engine/hooks/_embedding_cache/model_name.h"

#include <charconv>

namespace tamberlow::embedding_cache {

namespace {

constexpr std::string_view kServed = "model=";
constexpr std::string_view kWidth = "width=";

// The views point into the name that was parsed, so that text must outlive them.
struct Parts {
  std::string_view source;
  std::string_view served;
  std::size_t width = 0;
};

// The first line is the source, whatever it holds. Later lines are matched by prefix, unrecognized
// ones are ignored, and a repeated fact takes its last valid value.
Parts parts_of(std::string_view name) {
  Parts p;
  std::size_t at = name.find('\n');
  p.source = name.substr(0, at);
  while (at != std::string_view::npos) {
    const std::size_t from = at + 1;
    at = name.find('\n', from);
    const std::string_view line = name.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (line.starts_with(kServed)) {
      p.served = line.substr(kServed.size());
    } else if (line.starts_with(kWidth)) {
      const std::string_view digits = line.substr(kWidth.size());
      std::size_t w = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
      // The whole rest of the line must be a number that fits: "256" is taken, while "256x", an
      // empty value or an overflow leaves the width as it was.
      if (ec == std::errc() && end == digits.data() + digits.size()) p.width = w;
    }
  }
  return p;
}

std::string joined(std::string_view source, std::string_view served, std::size_t width) {
  std::string out(source);
  // A line break in what a server says would read as another fact.
  if (!served.empty() && served.find('\n') == std::string_view::npos) {
    out += '\n';
    out += kServed;
    out += served;
  }
  if (width > 0) {
    out += '\n';
    out += kWidth;
    out += std::to_string(width);
  }
  return out;
}

}  // namespace

std::string model_name(std::string_view source, std::string_view served, std::size_t width) {
  return joined(source, served, width);
}

std::size_t named_width(std::string_view name) { return parts_of(name).width; }

std::string describe_model(std::string_view name, std::size_t width) {
  const Parts p = parts_of(name);
  const std::size_t w = width > 0 ? width : p.width;
  const std::string numbers = w > 0 ? "vectors of " + std::to_string(w) + " numbers" : "";
  if (p.served.empty()) return numbers.empty() ? "a model" : "a model of " + numbers;
  return "the model " + std::string(p.served) + (numbers.empty() ? "" : " (" + numbers + ")");
}

std::string model_url(std::string_view name) {
  const std::string_view source = parts_of(name).source;
  return source.starts_with("url:") ? std::string(source.substr(4)) : std::string();
}

// Width is compared first, so even a cache with no recorded name is refused when its rows are 384
// wide and 256 is wanted. The width of the rows read takes precedence over the recorded one.
bool model_fits(std::string_view recorded, std::size_t width, std::string_view wanted) {
  if (wanted.empty()) return true;
  const Parts want = parts_of(wanted);
  const Parts rec = parts_of(recorded);
  const std::size_t had = width > 0 ? width : rec.width;
  if (want.width > 0 && had > 0 && want.width != had) return false;
  if (recorded.empty()) return true;
  if (rec.source != want.source) return false;
  return rec.served.empty() || want.served.empty() || rec.served == want.served;
}

std::string name_to_record(std::string_view wanted, std::string_view recorded) {
  const Parts want = parts_of(wanted);
  const Parts rec = parts_of(recorded);
  // The recorded served model carries over only under the same source: "url:u" wanted over
  // "url:u\nmodel=m" keeps "model=m", but another source drops it. Passing 0 leaves out the width
  // line.
  return joined(want.source, want.served.empty() && rec.source == want.source ? rec.served : want.served, 0);
}

}  // namespace tamberlow::embedding_cache
