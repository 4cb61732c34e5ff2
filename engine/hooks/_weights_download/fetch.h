// Streaming one file from the hub into a partial file, shared by the model
// downloads and the reader setup.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamberlow::weights_download {

// The body is taken in reads of this size (the last may be shorter).
inline constexpr std::size_t READ_BYTES = 1048576;
// Bounds connection set-up and every single wait for data, never the whole
// transfer (a model file takes minutes).
inline constexpr long NET_TIMEOUT_SEC = 60;

// Streams `url` (redirects followed, a final status outside 200-299 is a
// failure) into `part`, which is opened, truncated, only once the body
// starts, or at the end for an empty body. After each read, once it is
// written, `on_read(chunk, done)` sees the chunk and the bytes written so
// far. Returns "" on success, else what went wrong: a transport failure, a
// body cut short of its declared length, a stall, a write or close error.
// The caller deals with `part` afterwards (rename or delete). An exception
// from `on_read` passes through with `part` closed.
std::string fetch_to_file(const std::string& url, const std::string& part,
                          const std::function<void(std::string_view chunk, long long done)>& on_read);

}  // namespace tamberlow::weights_download
