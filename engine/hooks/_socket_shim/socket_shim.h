// The one door to the local transport for the daemon and every client.
//
// Six operations (use_unix_sockets, listen, accept, connect, exists,
// cleanup) are bound once per process, at the first transport call: to our
// `linkwire` library when it can be loaded, otherwise to fallbacks that
// report the transport as unavailable, so the daemon cannot start and every
// client behaves as if no daemon were running.
#pragma once

#include "engine/inhouse/linkwire/linkwire.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlow::socket_shim {

inline constexpr int DEFAULT_BACKLOG = 16;
inline constexpr double DEFAULT_CONNECT_TIMEOUT = 60.0;
inline constexpr std::string_view UNAVAILABLE_MESSAGE = "linkwire transport unavailable";

// Every transport failure is one of these: missing endpoint, refused
// connection, time-out, reset, broken pipe, use after close, an unavailable
// transport. Callers catch it as a whole.
class OsError : public std::runtime_error {
 public:
  OsError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // errno value; 0 when there is none (the unavailable transport).
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One connected byte stream: one request and one reply cross it. Copies share
// the stream, so a watcher thread can hold one while the handler holds
// another. One thread may block in recv while another sends and closes: close
// wakes the blocked receive (it returns empty or fails) and the descriptor is
// released only after it has left, so it never reads a stream that reuses
// the same descriptor number. The last copy to go closes a stream that was
// never closed.
class TransportConnection {
 public:
  // Takes ownership of a connected stream socket; nullopt: no time-out.
  TransportConnection(int fd, std::optional<double> timeout);

  // Sends every byte or fails; the time-out bounds the whole call. A peer
  // that has gone surfaces as an OsError, never as SIGPIPE.
  void sendall(std::string_view data);
  // Between 1 and max_bytes bytes as soon as any are there; empty once the
  // peer will send nothing more. Waits at most the time-out, then fails with
  // an OsError (a time-out never looks like an empty read).
  std::string recv(std::size_t max_bytes);
  // Applies to every later send and receive, from any thread; nullopt waits
  // without limit. A negative or NaN value fails with an OsError.
  void settimeout(std::optional<double> seconds);
  std::optional<double> gettimeout() const;
  // Half-close with SHUT_WR: the peer's recv returns empty, the other
  // direction stays open.
  void shutdown(int how);
  // Releases the stream; later operations fail with an OsError. Closing
  // twice is harmless.
  void close();

  bool closed() const;
  // The descriptor, -1 once closed (for diagnostics and tests).
  int native_handle() const;
  // The process at the other end, as the kernel recorded it when that end
  // connected or listened; nullopt where the platform does not tell, once
  // closed, or for a process outside this one's view.
  std::optional<pid_t> peer_pid() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A listening endpoint. The daemon keeps it for its whole life; the
// descriptor is released when the last copy goes or on close().
class TransportServer {
 public:
  TransportServer(int fd, std::string path);
  const std::string& path() const;
  int native_handle() const;  // -1 once closed
  void close();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The six operations as linkwire names them, in binding order.
struct LinkwireOps {
  linkwire_accept_fn accept = nullptr;
  linkwire_cleanup_fn cleanup = nullptr;
  linkwire_connect_fn connect = nullptr;
  linkwire_exists_fn exists = nullptr;
  linkwire_listen_fn listen = nullptr;
  linkwire_use_unix_sockets_fn use_unix_sockets = nullptr;
};

// One binding of the six operations.
class Transport {
 public:
  Transport(const LinkwireOps& ops, bool available) : ops_(ops), available_(available) {}

  // True when the operations are linkwire's, false for the fallbacks.
  bool available() const { return available_; }
  const LinkwireOps& ops() const { return ops_; }

  bool use_unix_sockets() const;
  TransportServer listen(const std::string& path, int backlog = DEFAULT_BACKLOG) const;
  // nullopt when no connection was taken (time-out, a refused peer of
  // another user, an interrupted wait): no failure, call again.
  std::optional<TransportConnection> accept(const TransportServer& srv,
                                            const std::optional<std::string>& path = std::nullopt,
                                            std::optional<double> timeout = std::nullopt) const;
  // The connection carries `timeout` from the start.
  TransportConnection connect(const std::string& path, double timeout = DEFAULT_CONNECT_TIMEOUT) const;
  bool exists(const std::string& path) const;
  // Removes the endpoint; returns normally when nothing is left there.
  void cleanup(const std::string& path) const;

 private:
  LinkwireOps ops_;
  bool available_;
};

// The process's binding, made at the first call.
const Transport& transport();

// The six operations through the process's binding.
bool use_unix_sockets();
TransportServer listen(const std::string& path, int backlog = DEFAULT_BACKLOG);
std::optional<TransportConnection> accept(const TransportServer& srv,
                                          const std::optional<std::string>& path = std::nullopt,
                                          std::optional<double> timeout = std::nullopt);
TransportConnection connect(const std::string& path, double timeout = DEFAULT_CONNECT_TIMEOUT);
bool exists(const std::string& path);
void cleanup(const std::string& path);

}  // namespace tamberlow::socket_shim
