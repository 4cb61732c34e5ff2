/*
 * Turns a log record or a request body into one JSON line; the public functions build the object
 * and append_line writes it, opening and closing the file on each call.
 */
#include "engine/standins/model_server/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/base/fd_write.h"
#include "engine/standins/model_server/completion.h"  // Json

namespace tamberlow::standin {

namespace {

bool append_line(const std::string& path, const Json& record) {
  // An indent of -1 keeps the record on one line, and the replace handler stops invalid UTF-8 from
  // making dump throw.
  const std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = base::write_all(fd, text.data(), text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool append_log_line(const std::string& path, const LogLine& line) {
  return append_line(path, Json{{"path", line.path},          {"status", line.status},
                                {"inputs", line.inputs},      {"tokens", line.tokens},
                                {"max_tokens", line.max_tokens}, {"refused", line.refused},
                                {"queued_ms", line.queued_ms}, {"served_ms", line.served_ms}});
}

bool append_body_line(const std::string& path, const std::string& request_path, const std::string& body) {
  // Parsed without exceptions, a body that is no JSON comes back discarded and is logged as a
  // string.
  Json parsed = Json::parse(body, nullptr, false);
  return append_line(path, Json{{"path", request_path}, {"body", parsed.is_discarded() ? Json(body) : std::move(parsed)}});
}

}  // namespace tamberlow::standin
