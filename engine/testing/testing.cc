/*
 * Gives tests throwaway surroundings: folders, environment variables, git repositories and a data
 * root, along with helpers that run programs and read back what they left on disk. Folders and
 * variables are tied to object lifetime, so a constructor or setter makes the change and the
 * destructor undoes it. The git fixture and the data root each sit on such a folder and vanish
 * with it. Set-up failures throw instead of returning a status.
 */
#include "engine/testing/testing.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/process.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::testing {

namespace {

// Tests may leave read-only folders behind; open them up so removal works.
void remove_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator opens a folder when it is incremented past it, so the permissions added in the
  // loop body arrive just in time for the descent.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one failed permission change from ending the walk, whose
    // condition tests ec.
    std::error_code ec2;
    // Links are skipped because fs::permissions follows them and would change a target outside the
    // tree.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
  }
  fs::remove_all(root, ec);
}

std::string trim_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// An empty TMPDIR counts as unset; otherwise the folder would be created in the filesystem root.
TempDir::TempDir() : TempDir([] {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp");
}()) {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/tamberlow-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards tmpl holds the real name.
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp failed for " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::string full = file(rel);
  auto slash = full.find_last_of('/');
  // A plain write: fixtures need no durability and fsync would slow every test.
  std::ofstream out;
  if (base::make_dirs(full.substr(0, slash))) out.open(full, std::ios::binary | std::ios::trunc);
  if (out) out << content;
  // Buffered bytes may reach the file only on flush, so the flush is checked as well as the
  // stream.
  if (!out || !out.flush()) throw std::runtime_error("cannot write test file " + full);
  return full;
}

EnvGuard::~EnvGuard() {
  // An empty optional records that the variable did not exist, which differs from one set to an
  // empty string.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  if (saved_.count(name)) return;  // keep the value from before the first change
  const char* v = std::getenv(name.c_str());
  // Copies the text, since the setenv or unsetenv that follows may invalidate the pointer from
  // getenv.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

GitRepo::GitRepo() {
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Tamberlow Test"});
  git({"config", "user.email", "test@example.invalid"});
  // A machine-wide signing setting would otherwise make commits here need a key.
  git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::commit(const std::string& msg) {
  git({"add", "-A"});
  // git exits non-zero when nothing has changed, so such a commit throws.
  git({"commit", "-q", "-m", msg});
  return trim_newlines(git({"rev-parse", "HEAD"}));
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions opts;
  opts.cwd = dir_.path();
  auto r = base::run_capture(argv, std::chrono::seconds(30), opts);
  if (!r.started || r.timed_out || r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error(cmd + " failed (exit " + std::to_string(r.exit_code) + "): " + r.err);
  }
  return r.out;
}

std::string model_server_bin() { return TAMBERLOW_MODEL_SERVER_BIN; }

// The search resumes after each whole match: "aa" in "aaaa" is found at 0 and 2, giving 2. The
// part must not be empty, since its length is the step forward.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so it runs at least once even with zero seconds, and
  // once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<base::Json> read_json_lines(const std::string& path) {
  std::vector<base::Json> out;
  for (const std::string& line : base::split_lf(base::read_file(path).value_or(""))) {
    if (std::optional<base::Json> rec = base::parse_json(line)) out.push_back(std::move(*rec));
  }
  return out;
}

std::vector<std::string> tmp_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = f.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Each value is the owner id, the decimal mode with its file type bits, then any content. A file
// with mode 0644 owned by 1000 and holding "hi" becomes "1000 33188 hi". Unlike tmp_files, a
// missing folder throws.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    const std::string p = e.path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_uid);
    what.append(" ").append(std::to_string(st.st_mode));
    if (S_ISLNK(st.st_mode)) what.append(" -> ").append(fs::read_symlink(e.path()).string());
    if (S_ISREG(st.st_mode)) what.append(" ").append(base::read_file(p).value_or("<unreadable>"));
    out[p] = what;
  }
  return out;
}

namespace {

// dir must stay declared before root, whose initialiser uses it. The root is a subfolder so that
// it can be deleted and recreated while the temporary folder stays.
struct ProcessRoot {
  TempDir dir;
  std::string root = dir.file("data");
  ProcessRoot() {
    std::filesystem::create_directories(root);
    ::setenv("TAMBERLOW_DATA_DIR", root.c_str(), 1);
    ::unsetenv("TAMBERLOW_MEMORY_SOCK");
  }
};

ProcessRoot& process_root() {
  // Built on the first call only, so later calls leave the environment alone.
  static ProcessRoot r;
  return r;
}

}  // namespace

const std::string& process_data_root() { return process_root().root; }

void reset_process_data_root() {
  std::filesystem::remove_all(process_data_root());
  std::filesystem::create_directories(process_data_root());
}

base::RunResult run_with_env(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& input, const std::string& cwd) {
  base::SpawnOptions opts;
  opts.env = env;
  opts.cwd = cwd;
  // emplace keeps a PATH that the caller put in env; ours fills in only when there is none.
  if (const char* path = std::getenv("PATH")) opts.env->emplace("PATH", path);
  // Generous: a sanitized program on a machine busy with other work may take
  // many times its usual second.
  return base::run_capture(argv, std::chrono::milliseconds(90000), opts, input);
}

}  // namespace tamberlow::testing
