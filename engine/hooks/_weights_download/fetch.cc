/*
 * Streams a download into a partial file in reads of fixed size. Network chunks of whatever length
 * gather in a buffer; each time it is full, the buffer is written, counted and shown to the
 * callback, then emptied. After a good transfer the shorter remainder goes the same way, and the
 * file is synced and closed. Errors travel as strings, with "" for success.
 */
#include "engine/hooks/_weights_download/fetch.h"

#include "engine/base/fd_write.h"
#include "engine/base/http_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamberlow::weights_download {

namespace {

// The partial file, opened on first use and always closed.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    // Covers the early returns and an exception from the callback; after finish() there is nothing
    // left to close.
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // "" or the error.
  std::string write(std::string_view data) {
    if (std::string err = open(); !err.empty()) return err;
    if (!base::write_all(fd_, data.data(), data.size())) return failure("cannot write");
    return "";
  }

  // Flushes to disk and closes: the rename that follows must never put a
  // file in place whose bytes are still only in memory.
  std::string finish() {
    // For an empty body nothing was written, so this call is what creates the file.
    if (std::string err = open(); !err.empty()) return err;
    const bool synced = ::fsync(fd_) == 0;
    // close() may change errno, so the fsync error is kept for the message.
    const int sync_errno = errno;
    const bool closed = ::close(fd_) == 0;
    // Cleared even when close() failed, so the destructor cannot close a number that may by then
    // belong to another file.
    fd_ = -1;
    if (!synced) {
      errno = sync_errno;
      return failure("cannot write");
    }
    if (!closed) return failure("cannot write");
    return "";
  }

 private:
  std::string open() {
    if (fd_ >= 0) return "";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? failure("cannot open") : "";
  }
  std::string failure(const char* what) const { return std::string(what) + " " + path_ + ": " + std::strerror(errno); }

  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string fetch_to_file(const std::string& url, const std::string& part,
                          const std::function<void(std::string_view chunk, long long done)>& on_read) {
  PartFile file(part);
  std::string pending;  // the read being filled: at most READ_BYTES
  pending.reserve(READ_BYTES);
  long long done = 0;
  std::string write_error;

  auto complete_read = [&]() -> bool {
    write_error = file.write(pending);
    if (!write_error.empty()) return false;
    // Counted only after the write succeeded, so `done` never runs ahead of the file.
    done += static_cast<long long>(pending.size());
    on_read(pending, done);
    pending.clear();
    return true;
  };

  base::StreamOptions opts;
  opts.connect_timeout = static_cast<double>(NET_TIMEOUT_SEC);
  opts.stall_timeout = NET_TIMEOUT_SEC;
  const base::HttpResponse resp = base::http_get_stream(
      url,
      [&](const char* data, std::size_t n) {
        while (n > 0) {
          // Takes no more than the buffer has room for. A body of 2,500,000 bytes thus becomes two
          // reads of 1,048,576 and a last one of 402,848, however the network split it.
          const std::size_t take = std::min(n, READ_BYTES - pending.size());
          pending.append(data, take);
          data += take;
          n -= take;
          if (pending.size() == READ_BYTES && !complete_read()) return false;
        }
        return true;
      },
      opts);
  // Checked before the response: a failed write stops the transfer itself, and the write error is
  // the real cause.
  if (!write_error.empty()) return write_error;
  if (!resp.ok()) return resp.error.empty() ? "HTTP status " + std::to_string(resp.status) : resp.error;
  // Only reached after a complete transfer; on a failed one the buffered tail is dropped
  // unwritten.
  if (!pending.empty() && !complete_read()) return write_error;
  return file.finish();
}

}  // namespace tamberlow::weights_download
