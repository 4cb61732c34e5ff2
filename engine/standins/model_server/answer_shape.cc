/*
 * Replaces a finished answer's body with a content provider that sends it slowly, padded with
 * spaces, or both. The total length is fixed up front, and each provider call works out from its
 * offset whether to send body or padding.
 */
#include "engine/standins/model_server/answer_shape.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace tamberlow::standin {

namespace {

// The most bytes of padding written at once.
constexpr std::size_t kPadChunk = 64 * 1024;

}  // namespace

bool names_path(std::string_view paths, std::string_view path) {
  if (paths.empty()) paths = kShapedPaths;
  while (!paths.empty()) {
    const std::size_t comma = paths.find(',');
    // On the last entry comma is npos, so substr takes all that is left.
    if (paths.substr(0, comma) == path) return true;
    if (comma == std::string_view::npos) break;
    paths.remove_prefix(comma + 1);
  }
  return false;
}

void shape_answer(const Switches& s, const std::string& path, httplib::Response& res) {
  const bool trickle = s.trickle_ms > 0 && names_path(s.trickle_paths, path);
  const bool pad = s.pad_bytes > 0 && names_path(s.pad_paths, path);
  if (!trickle && !pad) return;
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  // Padding only lengthens: a pad size below the body's leaves the length at the body's.
  const std::size_t total = std::max(body->size(), pad ? static_cast<std::size_t>(s.pad_bytes) : std::size_t{0});
  if (total == 0) return;
  const std::string type = res.get_header_value("Content-Type");
  // set_content_provider adds this header itself, so a kept one would be sent twice.
  res.headers.erase("Content-Type");
  const auto pace = std::chrono::milliseconds(trickle ? s.trickle_ms : 0);
  res.set_content_provider(total, type, [body, pace](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (pace.count() > 0) {
      // The pause comes before each byte, so 100 bytes at 10 ms take at least a second.
      std::this_thread::sleep_for(pace);
      const char c = offset < body->size() ? (*body)[offset] : ' ';
      return sink.write(&c, 1);
    }
    if (offset < body->size()) return sink.write(body->data() + offset, std::min(length, body->size() - offset));
    static const std::string spaces(kPadChunk, ' ');
    return sink.write(spaces.data(), std::min(length, kPadChunk));
  });
}

}  // namespace tamberlow::standin
