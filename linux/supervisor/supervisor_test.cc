// The supervisor with a stand-in orvod (a script that logs each start and
// each signal, and ends as told).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <sstream>

#include "edge/autostart.h"
#include "edge/test_support.h"

extern char** environ;

namespace orvolan::autostart {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::waitFor;

// HOME in a scratch folder with a bundle whose orvod is the script.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_.root = home_.path() / "Orvolan.app";
    fs::create_directories(bundle_.standins());
    fs::create_directories(bundle_.orvod().parent_path());
    fs::create_symlink(ORVOLAN_BINARY_DIR "/Orvolan.app/Contents/Helpers/orvolan-supervisor", bundle_.supervisor());
    // A start is one line: its pid, its argument, its PATH. SIGHUP ends it
    // with the hand-off status, SIGTERM with 0; "next-exit" ends it at once.
    testing::writeScript(bundle_.orvod(),
                         "#!/bin/sh\n"
                         "echo \"$$ $1 $PATH\" >> \"$HOME/starts\"\n"
                         "trap 'echo hup >> \"$HOME/events\"; exit 75' HUP\n"
                         "trap 'echo term >> \"$HOME/events\"; exit 0' TERM\n"
                         "if [ -e \"$HOME/next-exit\" ]; then c=$(cat \"$HOME/next-exit\"); rm \"$HOME/next-exit\"; "
                         "exit $c; fi\n"
                         "while :; do sleep 0.02; done\n");
  }
  void TearDown() override {
    if (auto pid = supervisorPid(home_.path())) ::kill(*pid, SIGKILL);
    for (const auto& start : starts()) ::kill(start.pid, SIGKILL);
  }

  struct Start {
    pid_t pid;
    std::string argument, path;
  };
  std::vector<Start> starts() const {
    std::vector<Start> all;
    std::istringstream in(readFile(home_.path() / "starts"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      Start s{};
      f >> s.pid >> s.argument >> s.path;
      all.push_back(s);
    }
    return all;
  }
  std::string events() const { return readFile(home_.path() / "events"); }

  void startSupervisor() { ASSERT_TRUE(spawnDetached(agentCommand(bundle_)).has_value()); }

  testing::Scratch home_;
  testing::Env homeVar_{"HOME", home_.path().c_str()};
  Bundle bundle_;
};

TEST_F(SupervisorTest, RunsOrvodAgentWithTheStandInsFirstOnPath) {
  startSupervisor();
  ASSERT_TRUE(waitFor([&] { return starts().size() == 1 && supervisorPid(home_.path()); }));
  EXPECT_EQ(starts()[0].argument, "agent");
  EXPECT_EQ(starts()[0].path.rfind(bundle_.standins().string() + ":", 0), 0u) << starts()[0].path;

  // One supervisor per user: a second one leaves at once.
  const pid_t first = *supervisorPid(home_.path());
  {
    const auto argv = agentCommand(bundle_);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t second = 0;
    ASSERT_EQ(::posix_spawn(&second, args[0], nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(supervisorPid(home_.path()), first);

  // The hand-off: SIGHUP reaches orvod, which exits 75 and is started again.
  ASSERT_EQ(::kill(first, SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return starts().size() == 2; }));
  EXPECT_EQ(events(), "hup\n");

  // A stop: orvod gets SIGTERM (and detaches), then the supervisor ends.
  ASSERT_TRUE(stopAgent(home_.path(), std::chrono::seconds(30)).has_value());
  EXPECT_EQ(events(), "hup\nterm\n");
  EXPECT_FALSE(supervisorPid(home_.path()).has_value());
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(SupervisorTest, ExitZeroStopsAndACrashRestarts) {
  std::ofstream(home_.path() / "next-exit") << "0";
  startSupervisor();
  ASSERT_TRUE(waitFor([&] { return starts().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !supervisorPid(home_.path()) && fs::exists(lockFile(home_.path())); }));
  EXPECT_EQ(starts().size(), 1u);

  startSupervisor();
  ASSERT_TRUE(waitFor([&] { return starts().size() == 2; }));
  ASSERT_EQ(::kill(starts()[1].pid, SIGKILL), 0);
  // Started again, no sooner than the throttle allows.
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return starts().size() == 3; }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(8));
  ASSERT_TRUE(stopAgent(home_.path(), std::chrono::seconds(30)).has_value());
  EXPECT_NE(readFile(home_.path() / "Library/Logs/Orvolan/orvod.log").find("orvod ended by signal 9"),
            std::string::npos);
}

TEST_F(SupervisorTest, StopWithNothingRunningSucceeds) {
  EXPECT_TRUE(stopAgent(home_.path(), std::chrono::seconds(1)).has_value());
}

}  // namespace
}  // namespace orvolan::autostart
