/*
 * Tests the autostart helpers on real files in a scratch folder. The cases cover round trips of
 * awkward commands through writeEntry and readExec, and the keys and groups entryPresent looks at.
 * They also check how the folder is chosen from XDG_CONFIG_HOME and HOME, and what a detached
 * child starts with: its standard streams and its open descriptors.
 */
#include "edge/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "edge/test_support.h"

namespace orvolan::autostart {
namespace {

using testing::Scratch;

TEST(AutostartTest, ExecLineQuotesEveryArgumentAndReadsBack) {
  // Each command mixes spaces, quote-sensitive characters, percent signs and control characters,
  // so reading back must give the exact input.
  const std::vector<std::vector<std::string>> commands = {
      {"/opt/orvolan/Orvolan.app/Contents/Helpers/orvolan-supervisor", "/a/bin", "/a/orvod"},
      {"/path with spaces/x", "quote\"d", "back\\slash", "dollar$HOME", "tick`s`", "100%", "semi;colon"},
      {"/tab\there", "new\nline", "it's", "*?[]<>|&()#~"},
  };
  for (const auto& argv : commands) {
    Scratch dir;
    const auto entry = dir.path() / "x.desktop";
    ASSERT_TRUE(writeEntry(entry, "X", argv).has_value());
    EXPECT_EQ(readExec(entry), argv) << execLine(argv);
    // Even an argument holding a newline stays on one line of the entry.
    EXPECT_EQ(execLine(argv).find('\n'), std::string::npos);
  }
  // Exact text: the percent doubles inside quotes, and each quoting backslash is doubled again by
  // the string escape.
  EXPECT_EQ(execLine({"/a b/c", "100%"}), R"("/a b/c" "100%%")");
  EXPECT_EQ(execLine({"x\"y\\z"}), R"("x\\"y\\\\z")");
}

TEST(AutostartTest, EntryPresence) {
  Scratch dir;
  const auto entry = dir.path() / "a.desktop";
  EXPECT_FALSE(entryPresent(entry));
  ASSERT_TRUE(writeEntry(entry, "A", {"/bin/true"}).has_value());
  EXPECT_TRUE(entryPresent(entry));
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));
  // The file is rewritten with each key in turn, and either one alone hides the entry.
  for (const char* hidden : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n" << hidden;
    EXPECT_FALSE(entryPresent(entry)) << hidden;
  }
  // Keys of other groups do not count.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/bin/true\n[Desktop Action x]\nHidden=true\n";
  EXPECT_TRUE(entryPresent(entry));
  ASSERT_TRUE(removeEntry(entry).has_value());
  EXPECT_TRUE(removeEntry(entry).has_value());  // already gone
  EXPECT_FALSE(entryPresent(entry));
}

TEST(AutostartTest, FolderFromXdgConfigHomeElseHome) {
  testing::Env home("HOME", "/home/u");
  {
    testing::Env config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(autostartDir(), std::filesystem::path("/cfg/autostart"));
  }
  {
    testing::Env config("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    EXPECT_EQ(autostartDir(), std::filesystem::path("/home/u/.config/autostart"));
  }
  // With XDG_CONFIG_HOME unset, HOME decides; with HOME also unset, the call fails.
  testing::Env config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(autostartDir(), std::filesystem::path("/home/u/.config/autostart"));
  testing::Env noHome("HOME", nullptr);
  EXPECT_FALSE(autostartDir().has_value());
}

TEST(AutostartTest, SpawnDetachedReportsAProgramThatCannotRun) {
  auto started = spawnDetached({"/nonexistent/program"});
  ASSERT_FALSE(started.has_value());
  // The message must name the program, which spawnDetached puts before the system reason.
  EXPECT_NE(started.error().find("/nonexistent/program"), std::string::npos);
}

TEST(AutostartTest, SpawnDetachedRunsWithNullStreamsAndNoInheritedDescriptors) {
  Scratch dir;
  const auto report = dir.path() / "report";
  const auto script = dir.path() / "probe";
  // The probe lists its descriptors and where 0, 1 and 2 point. It writes to a temporary name and
  // renames, so the report never appears half-written.
  testing::writeScript(script,
                       "#!/usr/bin/python3\nimport os, sys\n"
                       "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                       "links = [os.readlink('/proc/self/fd/%d' % f) for f in (0, 1, 2)]\n"
                       "open(sys.argv[1] + '.tmp', 'w').write(' '.join(map(str, fds)) + '\\n' + ' '.join(links))\n"
                       "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n");
  ASSERT_TRUE(spawnDetached({script.string(), report.string()}).has_value());
  // The child is detached and cannot be waited for, so the report file appearing is the only sign
  // that it ran.
  ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(report); }));
  // 0, 1 and 2 on the null device, and only the listing's own descriptor.
  EXPECT_EQ(testing::readFile(report), "0 1 2 3\n/dev/null /dev/null /dev/null");
}

}  // namespace
}  // namespace orvolan::autostart
