// AppModel::uninstall against a fake tool: the arguments for each choice,
// the messages, the failure texts, the flag and the refresh at the end.
#include "app/uninstall.h"

#include "app/model_testing.h"

namespace orvolan {

// Lets the test framework print an uninstall state in a failed check as its kind number and its
// quoted message.
void PrintTo(const AppModel::UninstallState& s, std::ostream* out) {
  *out << int(s.kind) << " \"" << s.message.toStdString() << '"';
}

namespace {

using testing::ModelFixture;

class UninstallTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    // This test's own tool: it logs its arguments one per line, prints a
    // status, and for "uninstall" writes uninstall.err to standard error and
    // exits with uninstall.exit.
    const QString script = tool_.path(QStringLiteral("uninstall-tool.sh"));
    // The script appends each argument followed by '|' to calls and then ends the line, so one run
    // reads as "uninstall|--export|<folder>|". A missing uninstall.exit means exit 0, and a
    // missing status file makes status fail.
    testing::writeFile(script, R"(#!/bin/sh
d="$ORVOLAN_FAKE_DIR"
for a in "$@"; do printf '%s|' "$a" >> "$d/calls"; done; echo >> "$d/calls"
case "$1" in
status) cat "$d/status" 2>/dev/null || exit 1 ;;
uninstall) cat "$d/uninstall.err" >&2 2>/dev/null; exit $(cat "$d/uninstall.exit" 2>/dev/null || echo 0) ;;
esac
)");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::remove(testing::FakeTool::program());
    // The fake program's path now points at this script.
    ASSERT_TRUE(QFile::link(script, testing::FakeTool::program()));
    // The refresh after each uninstall reads this status.
    tool_.set(QStringLiteral("status"), testing::FakeTool::statusJSON(false));
  }

  // One entry per tool run, in run order; empty lines are dropped, so a missing calls file gives
  // an empty list.
  QStringList runs() const {
    return QString::fromUtf8(testing::readFile(tool_.path(QStringLiteral("calls"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
};

TEST_F(UninstallTest, ArgumentsAndMessagesForEachChoice) {
  AppModel& model = makeModel();
  const QString folder = home() + QStringLiteral("/Orvolan Files");
  const QString kept = QStringLiteral("The drive's data is kept, so reinstalling Orvolan brings your drive back.");
  const QString deleted = QStringLiteral("The drive's data is deleted from this Mac.");
  struct Case {
    std::optional<QString> exportTo;
    bool deleteData;
    QString arguments;
    QString message;
  };
  // The first, third and fifth cases show that only a folder inside home gets the tilde, while the
  // /Volumes path is shown whole.
  const Case cases[] = {
      {folder, false, "uninstall|--export|" + folder + "|", "Your files are in ~/Orvolan Files. " + kept},
      {std::nullopt, true, "uninstall|--delete-store|", deleted},
      {folder, true, "uninstall|--export|" + folder + "|--delete-store|", "Your files are in ~/Orvolan Files. " + deleted},
      {std::nullopt, false, "uninstall|", kept},
      {QStringLiteral("/Volumes/Backup/Orvolan Files"), false, "uninstall|--export|/Volumes/Backup/Orvolan Files|",
       "Your files are in /Volumes/Backup/Orvolan Files. " + kept},
  };
  // Each case starts from an empty calls log and from setup marked complete, so the two runs in
  // calls and the cleared flag belong to that case alone.
  for (const Case& c : cases) {
    tool_.remove(QStringLiteral("calls"));
    settings_->setSetupComplete(true);
    finish(model.uninstall(c.exportTo, c.deleteData));
    const QStringList all = runs();
    ASSERT_EQ(all.size(), 2) << c.arguments.toStdString();
    EXPECT_EQ(all[0], c.arguments);
    EXPECT_EQ(all[1], QStringLiteral("status|--json|"));  // the refresh at the end
    EXPECT_EQ(model.uninstallState(), AppModel::UninstallState::done(c.message));
    EXPECT_FALSE(settings_->setupComplete());
  }
  // The refresh at the end leaves a status on the model.
  EXPECT_TRUE(model.status().has_value());
}

TEST_F(UninstallTest, FailureKeepsSetupCompleteAndShowsTheMessage) {
  AppModel& model = makeModel();
  settings_->setSetupComplete(true);
  tool_.set(QStringLiteral("uninstall.exit"), "3");
  // The spaces and blank lines around this text do not appear in the expected failure message
  // below.
  tool_.set(QStringLiteral("uninstall.err"), "  the copy failed: disk full\n\n");
  std::vector<AppModel::UninstallState> seen;
  // Records each state change, so the checks below can see that running came first and that there
  // were two changes in all.
  QObject::connect(&model, &AppModel::uninstallStateChanged, [&] { seen.push_back(model.uninstallState()); });
  finish(model.uninstall(QStringLiteral("/x/Orvolan Files"), true));
  EXPECT_EQ(model.uninstallState(), AppModel::UninstallState::failed(QStringLiteral("the copy failed: disk full")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], AppModel::UninstallState::running());
  // Setup stays complete because the flag is cleared only on success.
  EXPECT_TRUE(settings_->setupComplete());

  // An empty standard error: "orvolan", the arguments, "failed".
  tool_.remove(QStringLiteral("uninstall.err"));
  finish(model.uninstall(QStringLiteral("/x/Orvolan Files"), true));
  EXPECT_EQ(model.uninstallState(),
            AppModel::UninstallState::failed(
                QStringLiteral("orvolan uninstall --export /x/Orvolan Files --delete-store failed")));
  EXPECT_EQ(runs().size(), 4);  // two uninstalls, each followed by a refresh
}

TEST_F(UninstallTest, ToolThatCannotStartFails) {
  AppModel& model = makeModel();
  // With the program's link removed, the tool cannot start; the message is only checked to be
  // non-empty.
  QFile::remove(testing::FakeTool::program());
  finish(model.uninstall(std::nullopt, false));
  EXPECT_EQ(model.uninstallState().kind, AppModel::UninstallState::Kind::failed);
  EXPECT_FALSE(model.uninstallState().message.isEmpty());
}

TEST(Tilde, AbbreviatesOnlyTheHomeFolder) {
  const QString home = QDir::homePath();
  EXPECT_EQ(abbreviatingWithTilde(home), QStringLiteral("~"));
  EXPECT_EQ(abbreviatingWithTilde(home + "/Orvolan Files"), QStringLiteral("~/Orvolan Files"));
  // home + "x/y" shares the home prefix without the slash after it, so it stays unchanged.
  EXPECT_EQ(abbreviatingWithTilde(home + "x/y"), home + "x/y");
  EXPECT_EQ(abbreviatingWithTilde(QStringLiteral("/Volumes/Backup")), QStringLiteral("/Volumes/Backup"));
}

}  // namespace
}  // namespace orvolan
