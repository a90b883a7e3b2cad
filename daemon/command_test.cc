// The real command runner and agent::run's error texts, against real
// programs.
#include "edge/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/agent.h"

namespace orvod {
namespace {

// Runs the script through sh -c, so the tests can combine redirects, background jobs, kills and
// exit codes.
ExternalCommand sh(std::string script) { return {"sh", {"-c", std::move(script)}}; }

// If the runner cannot start the command, the test is marked failed but a default outcome is still
// returned, so later checks report on empty output instead of crashing.
CommandOutcome must_run(const ExternalCommand& c, const RunLimits& limits = {}) {
  auto r = system_runner()->run(c, limits);
  EXPECT_TRUE(r) << c.quoted();
  return r ? *r : CommandOutcome{};
}

TEST(Command, QuotedFormEscapesQuotesAndBackslashes) {
  ExternalCommand c{"diskutil", {"eject", "/dev/disk 4", "a\"b\\c", ""}};
  // Each argument is wrapped in double quotes with '"' and '\' backslash-escaped, and the empty
  // argument stays as "".
  EXPECT_EQ(c.quoted(), R"("diskutil" "eject" "/dev/disk 4" "a\"b\\c" "")");
}

TEST(Command, RunGivesOutputUntrimmedOrTheFailureWithTrimmedStandardError) {
  // Standard output comes back exactly as written, with spaces and newline kept; standard error is
  // dropped on success.
  EXPECT_EQ(agent::run(sh("printf '  out \\n'; echo noise >&2")).value(), "  out \n");

  auto failed = agent::run(sh("echo '  boom  ' >&2; exit 3"));
  ASSERT_FALSE(failed);
  // A failure reads as the quoted command, then " failed: ", then standard error with its spaces
  // trimmed, and has no causes.
  EXPECT_EQ(failed.error().message(), R"("sh" "-c" "echo '  boom  ' >&2; exit 3" failed: boom)");
  EXPECT_TRUE(failed.error().causes().empty());

  auto silent = agent::run(sh("exit 1"));
  ASSERT_FALSE(silent);
  // With nothing on standard error, nothing follows "failed: ", whether the exit was nonzero or by
  // signal.
  EXPECT_TRUE(silent.error().message().ends_with("failed: ")) << silent.error().message();

  auto killed = agent::run(sh("kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().message().ends_with("failed: ")) << killed.error().message();

  auto missing = agent::run({"orvolan-no-such-program", {"x"}});
  ASSERT_FALSE(missing);
  // A program that cannot be started gives "running" plus the quoted command, with the system's
  // error text as the single cause.
  EXPECT_EQ(missing.error().message(), R"(running "orvolan-no-such-program" "x")");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().causes()[0], "No such file or directory");
}

TEST(Command, InvalidUtf8IsReplaced) {
  // Invalid bytes become the replacement character; a sequence cut off at the end becomes one
  // replacement, and an overlong form one per byte.
  EXPECT_EQ(agent::run(sh("printf 'a\\377b'")).value(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9 \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Command, FullPipesOnBothStreamsDoNotDeadlock) {
  // Several megabytes go to both streams, far beyond a pipe's buffer. A runner draining one stream
  // at a time would leave the child blocked writing the other.
  auto o = must_run(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.out.size(), 4000000u);
  EXPECT_EQ(o.err.size(), 2000000u);
}

TEST(Command, StandardInputIsEmpty) {
  // cat reads until end of file, so it returns only because its standard input ends at once.
  auto o = must_run({"cat", {}});
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.out, "");
}

TEST(Command, ChildStartsWithEmptyMaskDefaultDispositionsAndNoExtraDescriptors) {
  // What this process has that a child must not inherit.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // The test process blocks SIGUSR1 and SIGTERM, ignores SIGUSR2 and SIGHUP, and holds descriptor
  // 57 open without close-on-exec; the child must inherit none of these.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  auto old_hup = std::signal(SIGHUP, SIG_IGN);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);

  // cat's own /proc/self/status reports the child's blocked and ignored signal masks.
  auto status = must_run({"cat", {"/proc/self/status"}});
  auto fds = must_run(sh("test -e /proc/self/fd/57 && echo inherited || echo clean"));

  ::close(57);
  ::close(leaked);
  // The signal state is restored before the checks, so later tests in this process run with the
  // original state.
  std::signal(SIGUSR2, old_usr2);
  std::signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_NE(status.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status.out;
  EXPECT_EQ(fds.out, "clean\n");
}

TEST(Command, OutputOfADescendantThatOutlivesTheChildIsNotWaitedFor) {
  // The background sleep keeps both pipes open after sh has exited.
  auto o = must_run(sh("sleep 60 & echo $!"));
  EXPECT_TRUE(o.success());
  // sh prints the background pid, which is then killed so it does not outlive the test. That the
  // run returned at all shows it did not wait for the still-open pipes.
  const int grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

// Reads the state field of /proc/PID/stat; a missing file or state "Z" both count as not alive.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return stat >> p >> comm >> state && state != "Z";
}

TEST(Command, DeadlineAndStopKillTheWholeProcessGroup) {
  // Dead once the run returns: gone, or a zombie waiting for its new parent
  // to reap it.
  auto timed = must_run(sh("sleep 60 & echo $!; sleep 60"),
                        {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)});
  EXPECT_EQ(timed.end, CommandOutcome::End::TimedOut);
  EXPECT_FALSE(timed.success());
  const int background = std::atoi(timed.out.c_str());
  ASSERT_GT(background, 0) << timed.out;
  EXPECT_FALSE(alive(background));

  std::stop_source stop;
  // The stop comes from another thread 100 ms into the run, and the outcome reports Stopped rather
  // than TimedOut.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto stopped = must_run(sh("sleep 60 & echo $!; sleep 60"), {.stop = stop.get_token()});
  stopper.join();
  EXPECT_EQ(stopped.end, CommandOutcome::End::Stopped);
  const int stopped_background = std::atoi(stopped.out.c_str());
  ASSERT_GT(stopped_background, 0) << stopped.out;
  EXPECT_FALSE(alive(stopped_background));

  auto text = agent::run(sh("sleep 60"), *system_runner(),
                         {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100)});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), R"("sh" "-c" "sleep 60" failed: it did not finish in time and was killed)");
}

TEST(Command, ProgressBoundsACommandNotItsLength) {
  // Moving on every look: never stuck, however long it runs.
  uint64_t moving = 0;
  // progress returns a new value on each look, so the 100 ms stall never fires during the 0.6 s
  // sleep.
  auto slow = must_run(sh("sleep 0.6"),
                       {.progress = [&moving] { return ++moving; }, .stall = std::chrono::milliseconds(100)});
  EXPECT_TRUE(slow.success());
  EXPECT_EQ(slow.end, CommandOutcome::End::Exited);

  // Standing still: killed with everything it started.
  auto stuck = must_run(sh("sleep 60 & echo $!; sleep 60"),
                        {.progress = [] { return uint64_t{7}; }, .stall = std::chrono::milliseconds(100)});
  EXPECT_EQ(stuck.end, CommandOutcome::End::Stalled);
  const int background = std::atoi(stuck.out.c_str());
  ASSERT_GT(background, 0) << stuck.out;
  EXPECT_FALSE(alive(background));

  auto text = agent::run(sh("sleep 60"), *system_runner(),
                         {.progress = [] { return uint64_t{0}; }, .stall = std::chrono::milliseconds(1500)});
  ASSERT_FALSE(text);
  // The stall appears in seconds: 1500 ms is shown as "2 s".
  EXPECT_EQ(text.error().message(), R"("sh" "-c" "sleep 60" failed: it made no progress for 2 s and was killed)");
}

TEST(Command, ProcessGroupOfTheChild) {
  // Field 5 of stat is the process group.
  const ExternalCommand group_of_child = sh("cut -d' ' -f5 /proc/self/stat");
  // With Own the child's process group differs from the test's; with Callers it is the test's own
  // group.
  auto own = system_runner(ProcessGroup::Own)->run(group_of_child, {});
  auto callers = system_runner(ProcessGroup::Callers)->run(group_of_child, {});
  ASSERT_TRUE(own && callers);
  EXPECT_NE(std::atoi(own->out.c_str()), ::getpgrp());
  EXPECT_EQ(std::atoi(callers->out.c_str()), ::getpgrp());
}

}  // namespace
}  // namespace orvod
