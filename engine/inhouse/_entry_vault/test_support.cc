#include "engine/inhouse/_entry_vault/test_support.h"

#include "engine/base/files.h"
#include "engine/base/text.h"


namespace tamberlow::entry_vault::test {

namespace {

// Fixes the data root before any test runs, so no test touches the real
// per-user root. It is the process's one root, which the other test helpers
// of a program share.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)tamberlow::testing::process_data_root();
    (void)scope_dir("", "", "user");
  }
};

[[maybe_unused]] ::testing::Environment* const kRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

const std::string& test_data_root() { return tamberlow::testing::process_data_root(); }

std::vector<std::string> StoreTest::lines(const std::string& path) const {
  std::vector<std::string> out;
  for (auto& l : base::split_lf(base::read_file(path).value_or(""))) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

Json StoreTest::version(const Records& records, const std::string& id) const {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->value("id", "") == id) return **it;
  }
  ADD_FAILURE() << "no version of " << id;
  return Json::object();
}

}  // namespace tamberlow::entry_vault::test
