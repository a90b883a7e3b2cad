/*
 * Tests the service gateway against FakeServiceManager. It covers the status texts and the JSON
 * line; how registerDrive treats a failed register that leaves the agent waiting for approval; how
 * unregister skips services that are not there and stops at the first failure; and the login-item
 * toggle and the approval check. It then runs the headless modes over temporary files and checks
 * the exact-match argument rule of Main::main. Each case builds a fresh fake, so every call
 * counter starts at zero.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/service_testing.h"

namespace orvolan {
namespace {

using testing::FakeServiceManager;
using S = ServiceStatus;

// The fake builds its error from this same text, so a failure it returns compares equal to kDenied
// through ServiceError's defaulted ==.
const QString kDeniedText = QStringLiteral("Operation not permitted");
const ServiceError kDenied{kDeniedText};

TEST(ServiceTest, StatusTexts) {
  EXPECT_EQ(statusText(S::notRegistered), "not-registered");
  EXPECT_EQ(statusText(S::enabled), "enabled");
  EXPECT_EQ(statusText(S::requiresApproval), "requires-approval");
  EXPECT_EQ(statusText(S::notFound), "not-found");
  // Casts outside the four named values match no case of the switch and fall through to the final
  // "unknown".
  EXPECT_EQ(statusText(static_cast<S>(4)), "unknown");
  EXPECT_EQ(statusText(static_cast<S>(-1)), "unknown");
}

TEST(ServiceTest, StatusJSONIsLoginItemThenAgentWithoutWhiteSpace) {
  auto fake = std::make_shared<FakeServiceManager>();
  fake->loginItem.status = S::enabled;
  fake->agent.status = S::requiresApproval;
  // The login item comes first in the object, then the agent; the texts are joined with no spaces.
  EXPECT_EQ(Service(*fake).statusJSON(), R"({"login_item":"enabled","agent":"requires-approval"})");
  fake->loginItem.status = static_cast<S>(9);
  fake->agent.status = S::notFound;
  EXPECT_EQ(Service(*fake).statusJSON(), R"({"login_item":"unknown","agent":"not-found"})");
  // agent() asks the manager with kAgentPlistName on every call, so the name the fake saw last is
  // that constant.
  EXPECT_EQ(fake->lastPlistName, "ai.norwend.orvolan.agent.plist");
}

TEST(ServiceTest, RegisterDrive) {
  struct Case {
    const char* name;
    S before;
    bool fails;
    std::optional<S> afterFailure;
    int registers;
    bool ok;
  };
  // Enabled before: registerDrive calls startIfStopped and never registerService, hence zero
  // registers. Waiting for approval before: the status is not enabled, so it registers again.
  const std::vector<Case> cases = {
      {"enabled: nothing registered again", S::enabled, false, {}, 0, true},
      {"not registered: registered", S::notRegistered, false, {}, 1, true},
      {"waiting for approval: registered again", S::requiresApproval, false, {}, 1, true},
      {"fails, then waits for approval: not an error", S::notRegistered, true, S::requiresApproval, 1, true},
      {"fails and stays unregistered: the error", S::notRegistered, true, {}, 1, false},
      {"fails, then not found: the error", S::notRegistered, true, S::notFound, 1, false},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeServiceManager>();
    fake->agent.status = c.before;
    if (c.fails) fake->agent.registerError = kDeniedText;
    // With no afterFailure the fake's afterRegister stays enabled, and a failing register then
    // leaves the status as it was. So "stays unregistered" keeps notRegistered and the error comes
    // back. With requiresApproval, the failed register moves the status there, and registerDrive
    // reports success.
    fake->agent.afterRegister = c.afterFailure.value_or(S::enabled);
    auto done = Service(*fake).registerDrive();
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(done.error(), kDenied) << c.name;
    }
    EXPECT_EQ(fake->agent.registers, c.registers) << c.name;
    // registerDrive touches only the agent; the login item is never registered here.
    EXPECT_EQ(fake->loginItem.registers, 0) << c.name;
  }
}

TEST(ServiceTest, UnregisterSkipsWhatIsNotThereAndStopsAtTheFirstFailure) {
  struct Case {
    S agent, login;
    bool agentFails;
    int agentCalls, loginCalls;
    bool ok;
  };
  // Status 7 is neither notRegistered nor notFound, so unregisterIfPresent still calls
  // unregisterService on the agent. In the last case the agent's failure returns before the login
  // item is reached.
  const std::vector<Case> cases = {
      {S::notRegistered, S::notFound, false, 0, 0, true},
      {S::enabled, S::enabled, false, 1, 1, true},
      {S::requiresApproval, S::notRegistered, false, 1, 0, true},
      {static_cast<S>(7), S::requiresApproval, false, 1, 1, true},
      {S::enabled, S::enabled, true, 1, 0, false},  // the login item stays registered
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeServiceManager>();
    fake->agent.status = c.agent;
    fake->loginItem.status = c.login;
    if (c.agentFails) fake->agent.unregisterError = kDeniedText;
    EXPECT_EQ(Service(*fake).unregister().has_value(), c.ok);
    EXPECT_EQ(fake->agent.unregisters, c.agentCalls);
    EXPECT_EQ(fake->loginItem.unregisters, c.loginCalls);
  }
}

TEST(ServiceTest, MenuOpensAtLoginAndNeedsApproval) {
  auto fake = std::make_shared<FakeServiceManager>();
  // The fake's default status is notRegistered, which is not enabled.
  EXPECT_FALSE(Service(*fake).menuOpensAtLogin());
  Service(*fake).setMenuOpensAtLogin(true);
  EXPECT_TRUE(Service(*fake).menuOpensAtLogin());
  fake->loginItem.unregisterError = kDeniedText;
  // The fake's unregisterError leaves the status enabled, and setMenuOpensAtLogin drops the error.
  Service(*fake).setMenuOpensAtLogin(false);  // the failure is dropped
  EXPECT_TRUE(Service(*fake).menuOpensAtLogin());
  // Set without reading first: registering an enabled item again happens.
  Service(*fake).setMenuOpensAtLogin(true);
  // Two registers: the first true and this last true. The false in between went to
  // unregisterService.
  EXPECT_EQ(fake->loginItem.registers, 2);

  const std::vector<std::tuple<S, S, bool>> approval = {
      {S::requiresApproval, S::enabled, true},
      {S::enabled, S::requiresApproval, true},
      {S::requiresApproval, S::requiresApproval, true},
      {S::enabled, S::notRegistered, false},
      {S::notFound, static_cast<S>(5), false},
  };
  // needsApproval is true when either status is requiresApproval. A raw 5 matches neither
  // service's approval test.
  for (auto [login, agent, needs] : approval) {
    fake->loginItem.status = login;
    fake->agent.status = agent;
    EXPECT_EQ(Service(*fake).needsApproval(), needs);
  }
}

// What a headless run printed on each stream, and its exit status.
struct Printed {
  int status;
  std::string out, err;
};

// Runs one headless mode with both streams sent to temporary files, then rewinds each file, reads
// it back byte by byte into Printed and closes it.
Printed runHeadless(Headless mode, ServiceManager& services) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // run is given a temporary Service over the caller's manager; its return value becomes the exit
  // status.
  Printed p{run(mode, Service(services), out, err), {}, {}};
  for (auto [file, text] : {std::pair{out, &p.out}, std::pair{err, &p.err}}) {
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text->push_back(static_cast<char>(c));
    std::fclose(file);
  }
  return p;
}

// The expectations below: register with an enabled agent prints the JSON line and registers
// nothing; a register that fails into approval still exits 0; unregister with nothing there calls
// nothing; a failed unregister exits 1 with only the error text on err; serviceStatus prints
// "unknown" for a raw 42.
TEST(HeadlessTest, Modes) {
  auto fake = std::make_shared<FakeServiceManager>();
  fake->agent.status = S::enabled;
  auto p = runHeadless(Headless::register_, *fake);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "{\"login_item\":\"not-registered\",\"agent\":\"enabled\"}\n");
  EXPECT_EQ(fake->agent.registers, 0);

  fake = std::make_shared<FakeServiceManager>();
  fake->agent.registerError = kDeniedText;
  fake->agent.afterRegister = S::requiresApproval;
  p = runHeadless(Headless::register_, *fake);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "{\"login_item\":\"not-registered\",\"agent\":\"requires-approval\"}\n");

  fake = std::make_shared<FakeServiceManager>();
  fake->loginItem.status = S::notFound;
  p = runHeadless(Headless::unregister, *fake);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "{\"login_item\":\"not-found\",\"agent\":\"not-registered\"}\n");
  EXPECT_EQ(fake->agent.unregisters + fake->loginItem.unregisters, 0);

  fake = std::make_shared<FakeServiceManager>();
  fake->agent.status = S::enabled;
  fake->loginItem.status = S::enabled;
  fake->agent.unregisterError = kDeniedText;
  p = runHeadless(Headless::unregister, *fake);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Operation not permitted\n");
  // unregister stops at the agent's failure, so the login item keeps its enabled status.
  EXPECT_EQ(fake->loginItem.status, S::enabled);

  fake = std::make_shared<FakeServiceManager>();
  fake->agent.status = static_cast<S>(42);
  p = runHeadless(Headless::serviceStatus, *fake);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "{\"login_item\":\"not-registered\",\"agent\":\"unknown\"}\n");
  EXPECT_EQ(fake->agent.registers + fake->agent.unregisters, 0);
}

// Only an exact first argument chooses a headless mode. Case, trailing space, extra letters and a
// single dash all start the app, and "--register" in second place is not looked at. Arguments
// after a headless one are ignored.
TEST(MainTest, ExactFirstArgumentChoosesAHeadlessMode) {
  auto fake = std::make_shared<FakeServiceManager>();
  struct Case {
    std::vector<std::string> args;
    bool interactive;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"--Register"}, true},
      {{"--register "}, true},
      {{"--registerx"}, true},
      {{"-register"}, true},
      {{"--open", "--register"}, true},
      {{"--service-status", "ignored", "--unregister"}, false},
      {{"--service-status"}, false},
  };
  for (const Case& c : cases) {
    // argv mirrors a real launch: the program path first, then the case's arguments, then a
    // terminating null pointer.
    std::vector<std::string> storage = {"/Applications/Orvolan.app/Contents/MacOS/Orvolan"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    bool started = false;
    ::testing::internal::CaptureStdout();
    // The callback stands in for the interactive start. Its 7 makes the exit status show which
    // path ran, since a headless run here returns 0.
    const int status = Main::main(static_cast<int>(storage.size()), argv.data(), [&](int, char**) {
      started = true;
      return 7;
    }, fake.get());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, c.interactive) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(status, c.interactive ? 7 : 0);
  }
  EXPECT_EQ(headlessFromArgument("--register"), Headless::register_);
  EXPECT_EQ(headlessFromArgument("--unregister"), Headless::unregister);
  EXPECT_EQ(headlessFromArgument("--service-status"), Headless::serviceStatus);
}

}  // namespace
}  // namespace orvolan
