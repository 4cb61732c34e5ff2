// Finding linkwire and binding the six operations, through the seam that
// takes a symbol table and through real library files.
#include "engine/hooks/_socket_shim/binding.h"
#include "engine/hooks/_socket_shim/shim_test_util.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace tamberlow::socket_shim {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A symbol table over the real library, with some names hidden.
SymbolLookup real_table(std::vector<std::string> hidden = {}) {
  // Loads through the same list-based loader the shim offers, with a one-folder list, so the
  // pointers handed on are linkwire's real entry points.
  SymbolLookup real = load_linkwire({fs::path(TAMBERLOW_LINKWIRE_LIB).parent_path().string()});
  // Both are captured by value, because the returned lookup is called after this function has
  // ended.
  return [real, hidden](const char* name) -> void* {
    // The elements are std::string, so a name is matched by its text and not by its pointer.
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) return nullptr;
    return real(name);
  };
}

// One real entry point among five fallbacks already gives false, so a half-bound transport cannot
// pass for a full set of fallbacks.
bool all_fallbacks(const Transport& t) {
  const LinkwireOps& f = fallback_ops();
  const LinkwireOps& o = t.ops();
  return o.accept == f.accept && o.cleanup == f.cleanup && o.connect == f.connect && o.exists == f.exists &&
         o.listen == f.listen && o.use_unix_sockets == f.use_unix_sockets;
}

// The message is compared as well as the type, so an OsError with another cause, such as a refused
// connection, fails the check. An exception of another type leaves this helper and fails the
// calling test.
void expect_unavailable(const std::function<void()>& op) {
  try {
    op();
    ADD_FAILURE() << "operation succeeded without a transport";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "linkwire transport unavailable");
  }
}

TEST(Binding, TheProcessFindsLinkwireInTheBuildTree) {
  EXPECT_TRUE(transport().available());
  auto list = module_search_list();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), shim_folder());  // its own folder exists and goes first
  EXPECT_TRUE(fs::path(shim_folder()).is_absolute());
  // Membership is checked rather than position, since the shim's own folders are put in front of
  // the build folder.
  EXPECT_NE(std::find(list.begin(), list.end(), fs::path(TAMBERLOW_LINKWIRE_LIB).parent_path().string()),
            list.end());
  EXPECT_EQ(&transport(), &transport());  // bound once
}

TEST(Binding, CandidateFoldersAndTheirOrderInTheSearchList) {
  TempDir root;
  std::string here = root.path() + "/pkg/bin";
  std::string hooks = here + "/hooks";
  std::string shared = root.path() + "/tamberlow-shared/python";
  fs::create_directories(hooks);
  EXPECT_EQ(candidate_folders(here), (std::vector<std::string>{here, hooks, shared}));
  // Two levels up from /a/b/c is /a. The folders need not exist here: existence is checked when
  // they are added to a list.
  EXPECT_EQ(candidate_folders("/a/b/c")[2], "/a/tamberlow-shared/python");

  // The shared package's folder does not exist: it is not added.
  std::vector<std::string> list{"/before"};
  add_search_folders(list, candidate_folders(here));
  // `here` goes in front first, giving {here, /before}, and then `hooks` goes in front of that.
  EXPECT_EQ(list, (std::vector<std::string>{hooks, here, "/before"}));

  // Already listed (at the end): neither moved nor added again, while the
  // new folders go in front of every entry, the last one put in first.
  fs::create_directories(shared);
  list = {"/before", here};
  add_search_folders(list, candidate_folders(here));
  // `here` is skipped as already listed, `hooks` goes in front, then `shared` in front of it. Two
  // entries plus two new ones make four, and the repeat below must leave it at four.
  EXPECT_EQ(list, (std::vector<std::string>{shared, hooks, "/before", here}));
  add_search_folders(list, candidate_folders(here));
  EXPECT_EQ(list.size(), 4u);
}

TEST(Binding, AnyMissingNameGivesAllSixFallbacks) {
  // With nothing hidden the real operations are bound, which shows that the fallbacks in the loop
  // come from the hidden name and not from a failed load.
  EXPECT_FALSE(all_fallbacks(bind_transport(real_table())));
  for (const char* name : LINKWIRE_SYMBOLS) {
    // With linkwire_listen hidden, for example, the other five names still resolve, yet none of
    // them may be used.
    Transport t = bind_transport(real_table({name}));
    EXPECT_FALSE(t.available()) << name;
    EXPECT_TRUE(all_fallbacks(t)) << name;
  }
  // An exception thrown by the lookup must end in the fallbacks and not reach the caller of
  // bind_transport.
  Transport throwing = bind_transport([](const char*) -> void* { throw std::runtime_error("broken"); });
  EXPECT_FALSE(throwing.available());
}

TEST(Binding, MissingOrBrokenLibraryGivesFallbacks) {
  TempDir empty;
  EXPECT_TRUE(all_fallbacks(bind_transport(load_linkwire({empty.path()}))));

  // A file that is found but cannot be loaded ends the search, even when a
  // good copy comes later in the list.
  TempDir broken;
  // The right file name makes the search stop at this folder, and the content makes the load fail.
  broken.write(LINKWIRE_FILE, "not a shared library");
  std::string good = fs::path(TAMBERLOW_LINKWIRE_LIB).parent_path().string();
  EXPECT_FALSE(bind_transport(load_linkwire({broken.path(), good})).available());
  // A folder without the file is passed over, unlike one with a file that will not load.
  EXPECT_TRUE(bind_transport(load_linkwire({empty.path(), good})).available());
}

TEST(Binding, ACopyFoundThroughTheListServes) {
  TempDir lib;
  // The copy lies in a temporary folder, and the round trip below shows that its operations work
  // and do not merely resolve.
  fs::copy_file(TAMBERLOW_LINKWIRE_LIB, lib.file(LINKWIRE_FILE));
  Transport t = bind_transport(load_linkwire({lib.path()}));
  ASSERT_TRUE(t.available());
  TempDir dir;
  std::string path = dir.file("d.sock");
  auto srv = t.listen(path);
  // One thread is enough: the listening socket queues the connection, so connect returns before
  // accept is called.
  auto client = t.connect(path, 5.0);
  auto conn = t.accept(srv, path, 5.0);
  ASSERT_TRUE(conn);
  client.sendall("hi");
  EXPECT_EQ(conn->recv(10), "hi");
  EXPECT_TRUE(t.exists(path));
  t.cleanup(path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(Binding, FallbacksBehaveAsIfNoDaemonRuns) {
  // The braces make an empty lookup, which stands for a library that could not be loaded.
  Transport t = bind_transport({});
  EXPECT_FALSE(t.available());
  TempDir dir;
  // The file really exists, so a false answer from exists, and the file still being there after
  // cleanup, show that the fallbacks leave the path alone.
  std::string file = dir.write("present", "x");
  expect_unavailable([&] { t.connect(file); });
  expect_unavailable([&] { t.connect(dir.file("absent"), 1.0); });
  expect_unavailable([&] { t.listen(dir.file("d.sock")); });
  expect_unavailable([&] { t.listen(dir.file("d.sock"), 3); });
  // A negative descriptor is not closed when the server object goes.
  TransportServer srv(-1, file);
  expect_unavailable([&] { t.accept(srv, file); });
  EXPECT_FALSE(t.exists(file));
  t.cleanup(file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(t.use_unix_sockets());
}

// Fake entry points that record what the shim hands to linkwire.
int g_backlog = -1;
// Starts at a value other than the expected 60.0, so the check holds only when the fake has been
// called.
double g_connect_timeout = -2;
int fake_listen(const char*, int backlog, linkwire_error*) {
  g_backlog = backlog;
  // The object that receives the descriptor closes it, so a duplicate is handed out; giving 2
  // itself would close the program's standard error.
  return ::dup(2);
}
int fake_connect(const char*, double timeout, linkwire_error*) {
  g_connect_timeout = timeout;
  return ::dup(2);
}
// This result is distinct from a failure, and accept must turn it into an empty optional instead
// of throwing.
int fake_accept(int, const char*, double, linkwire_error*) { return LINKWIRE_NO_CONNECTION; }
int fake_exists(const char*) { return 1; }
void fake_cleanup(const char*) {}
int fake_unix() { return 0; }

TEST(Binding, DefaultsReachTheTransport) {
  std::map<std::string, void*> table{
      {"linkwire_accept", reinterpret_cast<void*>(&fake_accept)},
      {"linkwire_cleanup", reinterpret_cast<void*>(&fake_cleanup)},
      {"linkwire_connect", reinterpret_cast<void*>(&fake_connect)},
      {"linkwire_exists", reinterpret_cast<void*>(&fake_exists)},
      {"linkwire_listen", reinterpret_cast<void*>(&fake_listen)},
      {"linkwire_use_unix_sockets", reinterpret_cast<void*>(&fake_unix)},
  };
  // The table is borrowed by reference, which holds because it lives until the end of the test.
  Transport t = bind_transport([&](const char* n) -> void* {
    auto it = table.find(n);
    return it == table.end() ? nullptr : it->second;
  });
  ASSERT_TRUE(t.available());
  t.listen("/x");
  EXPECT_EQ(g_backlog, DEFAULT_BACKLOG);
  auto c = t.connect("/x");
  EXPECT_EQ(g_connect_timeout, 60.0);
  // The default goes two ways: to linkwire for the connecting itself, and into the returned stream
  // for its later sends and receives.
  EXPECT_EQ(c.gettimeout(), 60.0);
  TransportServer srv(::dup(2), "/x");
  EXPECT_FALSE(t.accept(srv).has_value());  // no connection is no failure
  EXPECT_TRUE(t.exists("/x"));
  // The fallback answers true in the test above, so false can come only from the fake.
  EXPECT_FALSE(t.use_unix_sockets());
}

}  // namespace
}  // namespace tamberlow::socket_shim
