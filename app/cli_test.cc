/*
 * Checks CLI and LineSplitter against one shell script that runs whatever the FAKE_TOOL
 * environment variable holds, so each case sets the tool's behaviour with act() before calling
 * run(), json() or lines(). await() drives each coroutine to its end, and drain() collects a whole
 * Lines stream. The cases cover output kept untrimmed, arguments passed without a shell, the rules
 * for failure messages, UTF-8 repair, large output on both pipes, start errors, JSON decoding,
 * line splitting, and lines streamed while the child still runs.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <vector>

#include "app/drive_status.h"
#include "app/test_support.h"

namespace orvolan {
namespace {

namespace fs = std::filesystem;
using testing::await;

// One fake tool for the suite; it does what FAKE_TOOL (a shell snippet)
// says, with the arguments in "$@".
class CLITest : public ::testing::Test {
 protected:
  // Made once for the whole suite: the script and every scratch file live in one temporary folder
  // that TearDownTestSuite deletes. The script only evals $FAKE_TOOL, so a case changes the tool's
  // behaviour without writing a file.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    tool_ = fs::path(dir_->path().toStdString()) / "orvolan";
    testing::writeScript(tool_, "#!/bin/sh\neval \"$FAKE_TOOL\"\n");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { testing::app(); }
  // FAKE_TOOL is unset after each case so that one case's snippet never carries into the next.
  void TearDown() override { qunsetenv("FAKE_TOOL"); }

  static void act(const char* snippet) { qputenv("FAKE_TOOL", snippet); }
  static fs::path scratch(const char* name) { return fs::path(dir_->path().toStdString()) / name; }
  // A fresh CLI for each call; run() takes the tool path when it starts, so this temporary CLI may
  // be destroyed before the task ends.
  static CLI cli() { return CLI(QString::fromStdString(tool_.string())); }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline fs::path tool_;
};

// Reduces a run's result to one string so that a table of cases can compare it: the Failure
// message, or a marker for success or for a start error.
QString failureOf(const std::expected<QString, CLI::Error>& result) {
  if (result) return QStringLiteral("<success>");
  if (auto* f = std::get_if<CLI::Failure>(&result.error())) return f->message;
  return QStringLiteral("<start error>");
}

// Standard output comes back byte for byte, leading spaces and blank lines included, and the
// standard error of a run that exits 0 is dropped.
TEST_F(CLITest, RunReturnsStandardOutputUntrimmedAndIgnoresStandardError) {
  act("printf '  out\\n\\n'; echo noise >&2; exit 0");
  auto out = await(cli().run({"status", "--json"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, QStringLiteral("  out\n\n"));
}

TEST_F(CLITest, ArgumentsArriveUnchangedWithoutAShell) {
  // Each argument is printed in brackets, so a space, a dollar sign, quotes, a glob or an empty
  // argument that a shell would change would show up in the output.
  act("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  auto out = await(cli().run({"a b", "$HOME", "'q'", "*", ""}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, QStringLiteral("[a b][$HOME]['q'][*][]"));
}

TEST_F(CLITest, FailureMessages) {
  struct Case {
    const char* snippet;
    QStringList arguments;
    QString message;
  };
  // Standard error is trimmed at both ends but not inside ("inner  text" keeps its two spaces).
  // Error text that is all whitespace, or absent, gives "orvolan <args> failed"; with no arguments
  // the join is empty, which leaves two spaces. A death by signal is a failure just like a
  // non-zero exit.
  const std::vector<Case> cases = {
      {"printf '  word\\n\\n' >&2; exit 1", {"restart"}, "word"},
      {"printf ' inner  text \\t\\r\\n' >&2; exit 3", {"restart"}, "inner  text"},
      {"exit 1", {"uninstall", "--delete-store"}, "orvolan uninstall --delete-store failed"},
      {"printf ' \\n\\t\\n' >&2; exit 1", {"restart", "--keep-mounted"}, "orvolan restart --keep-mounted failed"},
      {"exit 2", {}, "orvolan  failed"},
      {"echo printed; exit 1", {"status"}, "orvolan status failed"},  // standard output is dropped
      {"echo bye >&2; kill -KILL $$", {"restart"}, "bye"},              // a signal is a failure too
      {"kill -TERM $$", {"uninstall"}, "orvolan uninstall failed"},
  };
  for (const Case& c : cases) {
    act(c.snippet);
    EXPECT_EQ(failureOf(await(cli().run(c.arguments))), c.message) << c.snippet;
  }
}

TEST_F(CLITest, InvalidUTF8IsRepaired) {
  // Invalid UTF-8 bytes become U+FFFD. This first run fails, so only its standard error counts;
  // the second run succeeds and is checked on standard output.
  act("printf 'a\\377b\\300\\n'; printf 'e\\377' >&2; exit 1");
  EXPECT_EQ(failureOf(await(cli().run({"x"}))), QStringLiteral("e\uFFFD"));
  act("printf 'a\\377b'");
  auto out = await(cli().run({"x"}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, QStringLiteral("a\uFFFDb"));
}

TEST_F(CLITest, BothPipesAreReadWhileTheChildRuns) {
  // 4 MiB on each pipe, far past a pipe's buffer; the error pipe first.
  act("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o; exit 0");
  auto out = await(cli().run({"x"}));
  ASSERT_TRUE(out.has_value());
  // Every byte of standard output arrives with none of standard error mixed in: all 4194304
  // characters are 'o'.
  EXPECT_EQ(out->size(), 4194304);
  EXPECT_EQ(out->count(QLatin1Char('o')), 4194304);
}

TEST_F(CLITest, ToolThatCannotStart) {
  // A path in the scratch folder that is never created, so the start fails: run() and the first
  // next() report a StartError with non-empty text, and json() folds it into nullopt.
  const CLI missing(QString::fromStdString(scratch("missing").string()));
  auto out = await(missing.run({"status"}));
  auto status = await(missing.json<DriveStatus>({"status", "--json"}));
  auto lines = missing.lines({"check", "--json"});
  auto first = await(lines.next());

  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<CLI::StartError>(out.error()));
  EXPECT_FALSE(CLI::localizedDescription(out.error()).isEmpty());
  EXPECT_FALSE(status.has_value());
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<CLI::StartError>(first.error()));
}

// One JSON object that DriveStatus accepts, as the first case shows; the other cases pad it,
// repeat it or follow it with text.
constexpr const char* kStatus =
    R"({"installed":true,"mounted":false,"mountpoint":"/h/Orvolan","log":"/h/l.log"})";

TEST_F(CLITest, JsonDecodesOneObjectOnly) {
  struct Case {
    std::string output;
    int exit;
    bool decodes;
  };
  // Surrounding whitespace is accepted, but two objects, trailing text, a non-zero exit, empty
  // output or an array each give nullopt.
  const std::vector<Case> cases = {
      {std::string(kStatus), 0, true},
      {"\n  " + std::string(kStatus) + " \n", 0, true},
      {std::string(kStatus) + std::string(kStatus), 0, false},
      {std::string(kStatus) + " trailing", 0, false},
      {std::string(kStatus), 1, false},
      {"", 0, false},
      {"[]", 0, false},
  };
  for (const Case& c : cases) {
    // The here-document with a quoted delimiter hands the text to cat unchanged, plus one final
    // line feed, which the padded case shows is allowed.
    const std::string snippet = "cat <<'EOF'\n" + c.output + "\nEOF\nexit " + std::to_string(c.exit);
    qputenv("FAKE_TOOL", QByteArray::fromStdString(snippet));
    auto status = await(cli().json<DriveStatus>({"status", "--json"}));
    EXPECT_EQ(status.has_value(), c.decodes) << c.output;
  }
}

// Every line of a stream until it ends, or the error it ends with.
QCoro::Task<std::pair<QStringList, std::optional<CLI::Error>>> drain(CLI::Lines lines) {
  // Loops until next() gives an error or nullopt. The stream is taken by value and owned here, so
  // its reading stops when drain returns.
  QStringList all;
  while (true) {
    auto next = co_await lines.next();
    if (!next) co_return std::pair{all, std::optional<CLI::Error>(next.error())};
    if (!next->has_value()) co_return std::pair{all, std::optional<CLI::Error>()};
    all.append(**next);
  }
}

TEST_F(CLITest, LinesSplitAtEveryKindOfBreakAndDropEmptyOnes) {
  // Walk: "\r\n" ends "one" once; the blank line after "two" is dropped; a lone "\r" ends "three";
  // "\r\r\n" ends "four" and yields only empty lines; "last" has no break and still comes. Exit 4
  // and the error text bring no error, since the stream looks at neither.
  act("printf 'one\\r\\ntwo\\n\\nthree\\rfour\\r\\r\\n\\nlast'; echo ignored >&2; exit 4");
  auto [lines, error] = await(drain(cli().lines({"check", "--json"})));
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(lines, (QStringList{"one", "two", "three", "four", "last"}));
}

TEST_F(CLITest, LineSplitterKeepsACRLFSplitAcrossReads) {
  LineSplitter s;
  // A "\r" at the end of a feed completes "a" at once, and the "\n" that starts the next feed
  // belongs to the same break, so it gives no empty line. "\xff" waits with "b" until a break
  // comes, then decodes as U+FFFD. finish() returns the unfinished "c" once, then nothing.
  EXPECT_EQ(s.feed("a\r"), QStringList{"a"});
  EXPECT_EQ(s.feed("\nb\xff"), QStringList{});
  EXPECT_EQ(s.feed("\n\n"), QStringList{QStringLiteral("b\uFFFD")});
  EXPECT_EQ(s.feed("c"), QStringList{});
  EXPECT_EQ(s.finish(), std::optional<QString>("c"));
  EXPECT_EQ(s.finish(), std::nullopt);
}

TEST_F(CLITest, LinesArriveWhileTheToolRuns) {
  const fs::path go = scratch("go-1");
  qputenv("GO_FILE", QByteArray::fromStdString(go.string()));
  // "first" must arrive before GO_FILE exists, while the script is still looping, so lines come as
  // the tool prints them rather than after it exits.
  act("echo first; while [ ! -e \"$GO_FILE\" ]; do sleep 0.01; done; echo second");
  auto lines = cli().lines({"check"});
  auto first = await(lines.next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, QStringLiteral("first"));
  std::ofstream(go).put('x');
  auto second = await(lines.next());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, QStringLiteral("second"));
  auto end = await(lines.next());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(CLITest, ToolRunsOnAfterTheConsumerStops) {
  const fs::path go = scratch("go-2"), done = scratch("done-2");
  qputenv("GO_FILE", QByteArray::fromStdString(go.string()));
  qputenv("DONE_FILE", QByteArray::fromStdString(done.string()));
  // After the consumer has gone the tool still prints (a closed pipe would
  // end it with SIGPIPE) and only then leaves its mark.
  act("echo first; while [ ! -e \"$GO_FILE\" ]; do sleep 0.01; done;"
      "i=0; while [ $i -lt 2000 ]; do echo more more more more; i=$((i+1)); done; touch \"$DONE_FILE\"");
  {
    // Leaving this block destroys the stream after one line; the tool, released afterwards, must
    // still write 2000 lines and touch DONE_FILE, which runUntil waits for.
    auto lines = cli().lines({"check"});
    auto first = await(lines.next());
    ASSERT_TRUE(first.has_value() && first->has_value());
  }
  std::ofstream(go).put('x');
  EXPECT_TRUE(testing::runUntil([&] { return fs::exists(done); }));
}

TEST(CLITool, ACLIRunsTheAppFoldersToolUnlessGivenAnother) {
  // url() ends in the bundle's helper path; a default CLI runs that path, and a given path is kept
  // as it is, even one that does not exist.
  EXPECT_TRUE(CLI::url().endsWith(QStringLiteral("/Contents/Helpers/orvolan"))) << CLI::url().toStdString();
  EXPECT_EQ(CLI().tool(), CLI::url());
  EXPECT_EQ(CLI(QStringLiteral("/nonexistent/outer/orvolan")).tool(), QStringLiteral("/nonexistent/outer/orvolan"));
}

}  // namespace
}  // namespace orvolan
