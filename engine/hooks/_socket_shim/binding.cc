// Binding of the six transport operations, once per process.
#include "engine/hooks/_socket_shim/binding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamberlow::socket_shim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHooksFolder = "hooks";
constexpr const char* kSharedPackage = "tamberlow-shared";
constexpr const char* kSharedPackageFolder = "python";

// Fills in the error and returns the -1 that the callers take for failure. The message is cut to
// fit its buffer and always terminated. Code 0 marks that no system call failed.
int unavailable(linkwire_error* err) {
  if (err != nullptr) {
    err->code = 0;
    std::size_t n = std::min(UNAVAILABLE_MESSAGE.size(), sizeof(err->message) - 1);
    std::memcpy(err->message, UNAVAILABLE_MESSAGE.data(), n);
    err->message[n] = '\0';
  }
  return -1;
}

// Answers from the platform's headers alone, so this question has an answer even without the
// library.
int fallback_use_unix_sockets() {
#if defined(AF_UNIX)
  return 1;
#else
  return 0;
#endif
}
int fallback_listen(const char*, int, linkwire_error* err) { return unavailable(err); }
int fallback_accept(int, const char*, double, linkwire_error* err) { return unavailable(err); }
int fallback_connect(const char*, double, linkwire_error* err) { return unavailable(err); }
// Without a transport no endpoint exists and there is nothing to clean up, so these two report no
// error.
int fallback_exists(const char*) { return 0; }
void fallback_cleanup(const char*) {}

std::vector<std::string> initial_search_list() {
#if defined(TAMBERLOW_LINKWIRE_DIR)
  return {TAMBERLOW_LINKWIRE_DIR};
#else
  return {};
#endif
}

// The one list of the process, handed out by reference so that transport() can add folders to it.
std::vector<std::string>& search_list() {
  static std::vector<std::string> list = initial_search_list();
  return list;
}

// An empty result, when the library can't be loaded, makes bind_transport choose the fallbacks.
// RTLD_NOW resolves the library's functions at once, so an unresolved one fails here and not at a
// later call.
SymbolLookup open_library(const std::string& name) {
  // Never closed: the bound operations live as long as the process.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return {};
  return [handle](const char* symbol) { return ::dlsym(handle, symbol); };
}

// The length is bounded by the buffer, in case the message fills it without a terminator. An empty
// message is replaced by the system's text for the code.
[[noreturn]] void throw_error(const linkwire_error& err) {
  std::string message(err.message, ::strnlen(err.message, sizeof(err.message)));
  if (message.empty()) message = std::system_category().message(err.code);
  throw OsError(err.code, message);
}

// Seconds for linkwire: negative means no limit; nonsense is refused the way
// every other transport failure is.
double timeout_arg(std::optional<double> seconds) {
  if (!seconds || std::isinf(*seconds)) return -1.0;
  // NaN needs its own test, since NaN < 0 is false. Zero passes through unchanged.
  if (std::isnan(*seconds) || *seconds < 0) throw OsError(EINVAL, "timeout value out of range");
  return *seconds;
}

}  // namespace

// The initialisers go by position, so they must follow the field order of LinkwireOps.
const LinkwireOps& fallback_ops() {
  static const LinkwireOps ops{fallback_accept, fallback_cleanup, fallback_connect,
                               fallback_exists, fallback_listen,  fallback_use_unix_sockets};
  return ops;
}

std::string shim_folder() {
  std::string file;
  Dl_info info{};
  // Looking up this function's own address names the binary it was linked into, be that a shared
  // library or the main program.
  if (::dladdr(reinterpret_cast<void*>(&shim_folder), &info) != 0 && info.dli_fname != nullptr)
    file = info.dli_fname;
  std::error_code ec;
#if defined(__linux__)
  // The main program's entry may be a bare or relative name.
  if (file.empty() || fs::path(file).is_relative()) {
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) file = exe.string();
  }
#endif
  // A name that is still relative is resolved against the current folder; if that fails it is used
  // as it stands.
  fs::path abs = fs::absolute(fs::path(file), ec);
  if (ec) abs = fs::path(file);
  return abs.lexically_normal().parent_path().string();
}

// For "/a/b/c" these are "/a/b/c", "/a/b/c/hooks" and "/a/tamberlow-shared/python". The ".." steps
// are resolved in the text, without following links.
std::vector<std::string> candidate_folders(const std::string& here) {
  fs::path h(here);
  return {
      here,
      (h / kHooksFolder).string(),
      fs::absolute(h / ".." / ".." / kSharedPackage / kSharedPackageFolder).lexically_normal().string(),
  };
}

// Each new folder goes to the front, so the last candidate is searched first: A, B, C become C, B,
// A, ahead of what was there. A folder already listed keeps its place.
void add_search_folders(std::vector<std::string>& list, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    // With an error code passed, a folder that can't be examined is skipped instead of throwing.
    if (!fs::is_directory(c, ec)) continue;
    if (std::find(list.begin(), list.end(), c) != list.end()) continue;
    list.insert(list.begin(), c);
  }
}

SymbolLookup load_linkwire(const std::vector<std::string>& list) {
  for (const auto& dir : list) {
    std::string file = (fs::path(dir) / LINKWIRE_FILE).string();
    // The first folder holding the file decides. If that file fails to load, later folders aren't
    // tried.
    if (::access(file.c_str(), F_OK) == 0) return open_library(file);
  }
  return {};
}

// All or nothing: a lookup that is empty, throws or lacks one symbol gives the complete fallback
// set, so library and fallback operations never mix.
Transport bind_transport(const SymbolLookup& lookup) {
  if (!lookup) return Transport(fallback_ops(), false);
  void* found[std::size(LINKWIRE_SYMBOLS)] = {};
  try {
    for (std::size_t i = 0; i < std::size(LINKWIRE_SYMBOLS); ++i) {
      found[i] = lookup(LINKWIRE_SYMBOLS[i]);
      if (found[i] == nullptr) return Transport(fallback_ops(), false);
    }
  } catch (...) {
    return Transport(fallback_ops(), false);
  }
  LinkwireOps ops;
  // The indices rely on the order of LINKWIRE_SYMBOLS; reordering that table means changing these
  // lines too, as the casts hide a mismatch from the compiler.
  ops.accept = reinterpret_cast<linkwire_accept_fn>(found[0]);
  ops.cleanup = reinterpret_cast<linkwire_cleanup_fn>(found[1]);
  ops.connect = reinterpret_cast<linkwire_connect_fn>(found[2]);
  ops.exists = reinterpret_cast<linkwire_exists_fn>(found[3]);
  ops.listen = reinterpret_cast<linkwire_listen_fn>(found[4]);
  ops.use_unix_sockets = reinterpret_cast<linkwire_use_unix_sockets_fn>(found[5]);
  return Transport(ops, true);
}

const Transport& transport() {
  // Function-local static: bound exactly once, even with racing first calls.
  static const Transport bound = [] {
    // Folders are added before the search, and the outcome then holds for the process: a library
    // installed later isn't picked up.
    auto& list = search_list();
    add_search_folders(list, candidate_folders(shim_folder()));
    return bind_transport(load_linkwire(list));
  }();
  return bound;
}

std::vector<std::string> module_search_list() {
  // Called for its effect, so that the copy returned includes the added folders.
  transport();
  return search_list();
}

bool Transport::use_unix_sockets() const { return ops_.use_unix_sockets() != 0; }

TransportServer Transport::listen(const std::string& path, int backlog) const {
  linkwire_error err{};
  int fd = ops_.listen(path.c_str(), backlog, &err);
  if (fd < 0) throw_error(err);
  return TransportServer(fd, path);
}

std::optional<TransportConnection> Transport::accept(const TransportServer& srv,
                                                     const std::optional<std::string>& path,
                                                     std::optional<double> timeout) const {
  double t = timeout_arg(timeout);
  int srv_fd = srv.native_handle();
  // A closed server would make linkwire wait on nothing, forever.
  if (srv_fd < 0 && available_) throw OsError(EBADF, std::system_category().message(EBADF));
  linkwire_error err{};
  int fd = ops_.accept(srv_fd, path ? path->c_str() : nullptr, t, &err);
  // Tested ahead of the failure branch, so that no connection gives an empty result and not an
  // exception.
  if (fd == LINKWIRE_NO_CONNECTION) return std::nullopt;
  if (fd < 0) throw_error(err);
  // The timeout limits the wait for a peer and isn't handed on to the connection.
  return TransportConnection(fd, std::nullopt);
}

TransportConnection Transport::connect(const std::string& path, double timeout) const {
  double t = timeout_arg(timeout);
  linkwire_error err{};
  int fd = ops_.connect(path.c_str(), t, &err);
  if (fd < 0) throw_error(err);
  // Unlike accept, this passes its timeout on to the connection; an infinite one, -1 here, becomes
  // none.
  return TransportConnection(fd, t < 0 ? std::nullopt : std::optional<double>(t));
}

bool Transport::exists(const std::string& path) const { return ops_.exists(path.c_str()) != 0; }

void Transport::cleanup(const std::string& path) const { ops_.cleanup(path.c_str()); }

// These free functions share the one bound transport; whichever runs first triggers the binding.
bool use_unix_sockets() { return transport().use_unix_sockets(); }
TransportServer listen(const std::string& path, int backlog) { return transport().listen(path, backlog); }
std::optional<TransportConnection> accept(const TransportServer& srv, const std::optional<std::string>& path,
                                          std::optional<double> timeout) {
  return transport().accept(srv, path, timeout);
}
TransportConnection connect(const std::string& path, double timeout) { return transport().connect(path, timeout); }
bool exists(const std::string& path) { return transport().exists(path); }
void cleanup(const std::string& path) { transport().cleanup(path); }

}  // namespace tamberlow::socket_shim
