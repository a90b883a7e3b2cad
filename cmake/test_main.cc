// The main of every test program. A folder's test files are linked into one
// program; "--file=<name>" runs only the tests defined in <name>.cc, which is
// how CTest runs each test file as a test of its own. Without it the usual
// GoogleTest flags decide (tests that start their own program again pass
// --gtest_filter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--file=")) file = std::string(arg.substr(7)) + ".cc";
  }
  if (!file.empty()) {
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::string filter;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& test = *suite.GetTestInfo(t);
        if (base_name(test.file()) != file) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(suite.name()) + "." + test.name();
      }
    }
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no tests from %s in this program\n", argv[0], file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
