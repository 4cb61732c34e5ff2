#include "engine/inhouse/_entry_vault/test_support.h"

#include "engine/base/files.h"
#include "engine/base/text.h"

#include <cstdlib>
#include <memory>

namespace tamberlow::entry_vault::test {

namespace {

// Fixes the data root inside a temporary folder before any test runs, so no
// test touches the real per-user root.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tamberlow::testing::TempDir>();
    root_ = dir_->path() + "/data-root";
    ::setenv("TAMBERLOW_DATA_DIR", root_.c_str(), 1);
    (void)scope_dir("", "", "user");
  }
  void TearDown() override { dir_.reset(); }
  static std::string root_;

 private:
  std::unique_ptr<tamberlow::testing::TempDir> dir_;
};

std::string RootEnvironment::root_;

[[maybe_unused]] ::testing::Environment* const kRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

const std::string& test_data_root() { return RootEnvironment::root_; }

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
