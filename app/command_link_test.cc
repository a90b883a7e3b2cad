/*
 * Checks CommandLineTool in a temporary folder whose app path holds a double quote, a backslash, a
 * space and a single quote, and whose link folder has a space in its name. The script at pkexec_
 * logs each argument it gets on a line of its own to pkexec.log, then runs what usePkexec gave it:
 * running its arguments grants the prompt, and other snippets dismiss it or fail. Cases compare
 * the link's own text with linkText and the pkexec arguments with pkexecCalls. The last suite
 * drives AppModel::installCommandLineTool and watches the "cli" setup row.
 */
#include "app/command_link.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/model.h"
#include "app/model_testing.h"

namespace orvolan {
namespace {

using State = CheckItem::State;

// Reads the link without following it; gives an empty string when the path is missing or is no
// link.
QString linkText(const QString& path) {
  char buf[4096];
  const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
  return n < 0 ? QString() : QFile::decodeName(QByteArray(buf, n));
}

// A folder with the tool, a place for the link, and a stand-in for pkexec
// that writes each argument it got on a line of its own and then either runs
// them (an authorised prompt) or exits with a chosen status.
class CommandLinkTest : public ::testing::Test {
 protected:
  // SetUp never creates binDir_, so by default install() cannot make the link as the user and
  // turns to pkexec; the default script execs its arguments, which grants every prompt.
  void SetUp() override {
    testing::app();
    ASSERT_TRUE(dir_.isValid());
    // A path with a double quote, a backslash, a space and a single quote.
    app_ = dir_.path() + QStringLiteral("/My \"Apps\\\" it's/Orvolan.app");
    ASSERT_TRUE(QDir().mkpath(app_ + QStringLiteral("/Contents/Helpers")));
    tool_ = app_ + QStringLiteral("/Contents/Helpers/orvolan");
    testing::writeFile(tool_, "#!/bin/sh\n");
    binDir_ = dir_.path() + QStringLiteral("/usr local/bin");
    link_ = binDir_ + QStringLiteral("/orvolan");
    pkexec_ = dir_.path() + QStringLiteral("/pkexec");
    usePkexec("exec \"$@\"");
  }

  CommandLineTool commandLink() const { return CommandLineTool({.link = link_, .target = tool_, .pkexec = pkexec_}); }

  // printf '%s\n' puts each argument whole on one line, spaces and quotes included, and >>
  // appends, so the log keeps every call of one install in order.
  void usePkexec(const QByteArray& then) {
    testing::writeFile(pkexec_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + QFile::encodeName(dir_.path()) +
                                    "/pkexec.log\"\n" + then + "\n");
    QFile::setPermissions(pkexec_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // One entry per argument, over every call since the log was last removed; lines are split on
  // line feeds with empty ones skipped.
  QStringList pkexecCalls() {
    return QString::fromUtf8(testing::readFile(dir_.path() + QStringLiteral("/pkexec.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  QTemporaryDir dir_;
  QString app_, tool_, binDir_, link_, pkexec_;
};

TEST_F(CommandLinkTest, IsInstalledOnlyForALinkWhoseTextIsTheToolsPath) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool installed;
  };
  // Only a link whose text equals tool_ counts. The relative link resolves from binDir_ up two
  // folders to the same tool file, yet fails, because isInstalled compares text and not targets.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"the right link", [&] { QFile::link(tool_, link_); }, true},
      {"a link elsewhere", [&] { QFile::link(dir_.path() + "/old/orvolan", link_); }, false},
      {"a relative link to the same file",
       [&] { ::symlink("../../My \"Apps\\\" it's/Orvolan.app/Contents/Helpers/orvolan", QFile::encodeName(link_)); },
       false},
      {"a regular file", [&] { testing::writeFile(link_, "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link folder is rebuilt for each case, so the item from the previous case is gone.
    QDir(binDir_).removeRecursively();
    QDir().mkpath(binDir_);
    c.make();
    EXPECT_EQ(commandLink().isInstalled(), c.installed);
  }
}

TEST_F(CommandLinkTest, InstallReplacesOldAndDanglingLinksAsTheUser) {
  QDir().mkpath(binDir_);
  // A link to another app and a link to a path that does not exist: both are replaced as the user,
  // since the folder is writable, so pkexec is never called.
  for (const QString& old : {dir_.path() + QStringLiteral("/Old.app/Contents/Helpers/orvolan"),
                             dir_.path() + QStringLiteral("/gone")}) {
    QFile::remove(link_);
    ASSERT_TRUE(QFile::link(old, link_));
    ASSERT_TRUE(commandLink().install());
    EXPECT_EQ(linkText(link_), tool_);
    EXPECT_TRUE(commandLink().isInstalled());
  }
  EXPECT_TRUE(pkexecCalls().isEmpty());

  // Right already: nothing is done (the link is the same one).
  struct stat before, after;
  ASSERT_EQ(::lstat(QFile::encodeName(link_).constData(), &before), 0);
  ASSERT_TRUE(commandLink().install());
  ASSERT_EQ(::lstat(QFile::encodeName(link_).constData(), &after), 0);
  // The same inode before and after shows that install() left a link that was already right
  // untouched instead of remaking it.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(CommandLinkTest, AnItemThatIsNoLinkIsLeftAlone) {
  QDir().mkpath(binDir_);
  // A regular file and then a folder at the link's path: install() refuses both with a Failure
  // naming the path, the file keeps its content, the folder stays, and pkexec never runs.
  testing::writeFile(link_, "my own script");
  auto installed = commandLink().install();
  ASSERT_FALSE(installed);
  EXPECT_FALSE(CommandLineTool::isCancelled(installed.error()));
  EXPECT_EQ(CommandLineTool::localizedDescription(installed.error()),
            link_ + QStringLiteral(" already exists and is not a link, so Orvolan left it alone."));
  EXPECT_EQ(testing::readFile(link_), QByteArray("my own script"));

  QFile::remove(link_);
  QDir().mkpath(link_);  // a folder
  ASSERT_FALSE(commandLink().install());
  EXPECT_TRUE(QFileInfo(link_).isDir());
  EXPECT_TRUE(pkexecCalls().isEmpty());
}

TEST_F(CommandLinkTest, TheAdministratorPathPassesTheExactPathsAsArguments) {
  // The link's folder is missing, so the user cannot make the link.
  ASSERT_TRUE(commandLink().install());
  EXPECT_EQ(linkText(link_), tool_);
  EXPECT_EQ(pkexecCalls(), (QStringList{"/bin/mkdir", "-p", "--", binDir_, "/bin/ln", "-sfn", "--", tool_, link_}));

  // With the folder there, one prompt: only the link is made.
  QFile::remove(link_);
  QFile::remove(dir_.path() + QStringLiteral("/pkexec.log"));
  // Read and search but no write on the folder, so the user's symlink fails for an ordinary user.
  ASSERT_TRUE(QFile::setPermissions(binDir_, QFile::ReadOwner | QFile::ExeOwner));
  if (::access(QFile::encodeName(binDir_).constData(), W_OK) == 0) {
    // Root may write anyway: the user path succeeds and no prompt is needed.
    ASSERT_TRUE(commandLink().install());
    EXPECT_TRUE(pkexecCalls().isEmpty());
  } else {
    ASSERT_TRUE(commandLink().install());
    EXPECT_EQ(pkexecCalls(), (QStringList{"/bin/ln", "-sfn", "--", tool_, link_}));
  }
  EXPECT_TRUE(commandLink().isInstalled());
}

TEST_F(CommandLinkTest, ADismissedPromptIsACancellationAndAFailedOneCarriesItsMessage) {
  struct Case {
    QByteArray pkexec;
    bool cancelled;
    QString message;
  };
  // Exit 126 means the prompt was dismissed and gives Cancelled with empty text; any other exit
  // gives a Failure carrying standard error trimmed, or the fixed message when standard error is
  // empty.
  const Case cases[] = {
      {"exit 126", true, QString()},
      {"echo '  Not authorized  ' >&2; exit 127", false, QStringLiteral("Not authorized")},
      {"exit 1", false, QStringLiteral("Could not add the orvolan command.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexec.toStdString());
    usePkexec(c.pkexec);
    auto installed = commandLink().install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(CommandLineTool::isCancelled(installed.error()), c.cancelled);
    EXPECT_EQ(CommandLineTool::localizedDescription(installed.error()), c.message);
    // These scripts exit without running their arguments, so mkdir never runs, ln is never tried,
    // and the link folder is still missing.
    EXPECT_FALSE(QFileInfo::exists(binDir_));
  }
  // No prompt program at all.
  pkexec_ = dir_.path() + QStringLiteral("/missing-pkexec");
  // A pkexec path that does not exist cannot start, and the result is the same fixed message.
  auto installed = commandLink().install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(CommandLineTool::localizedDescription(installed.error()), QStringLiteral("Could not add the orvolan command."));
}

class InstallCommandLineToolTest : public testing::ModelFixture {};

TEST_F(InstallCommandLineToolTest, TheCliRowShowsTheOutcome) {
  // The link folder under home() is removed before each case, so every install needs mkdir and ln
  // through the pkexec script.
  const QString link = home() + QStringLiteral("/no such folder/orvolan");
  const QString pkexec = home() + QStringLiteral("/pkexec");
  struct Case {
    QByteArray pkexec;
    CheckItem row;
  };
  const QString title = QStringLiteral("Install the orvolan command");
  // The outcomes map to pass with a note on where the command lives, skipped for a dismissed
  // prompt, and fail with the script's error text as detail plus a hint on where to retry.
  const Case cases[] = {
      {"exec \"$@\"",
       {"cli", title, State::pass, QStringLiteral("Run orvolan in Terminal; it lives at /usr/local/bin/orvolan."),
        std::nullopt, std::nullopt}},
      {"exit 126",
       {"cli", title, State::skipped,
        QStringLiteral("Skipped. Choose Install Command-Line Tool… from the Orvolan menu any time."), std::nullopt,
        std::nullopt}},
      {"echo 'polkit says no' >&2; exit 127",
       {"cli", title, State::fail, QStringLiteral("polkit says no"),
        QStringLiteral("Choose Install Command-Line Tool… from the Orvolan menu any time."), std::nullopt}},
  };
  AppModel& model = makeModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexec.toStdString());
    QDir(home() + QStringLiteral("/no such folder")).removeRecursively();
    testing::writeFile(pkexec, "#!/bin/sh\n" + c.pkexec + "\n");
    QFile::setPermissions(pkexec, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    commandLink_ = CommandLineTool({.link = link, .target = testing::FakeTool::program(), .pkexec = pkexec});
    // A row left over from before: its detail and fix go when it starts.
    model.setSetupTasks({CheckItem{"login", "Start your drive at login", State::pass, std::nullopt, std::nullopt,
                                   std::nullopt},
                         CheckItem{"cli", title, State::fail, QStringLiteral("old"), QStringLiteral("old fix"),
                                   FixAction::restart}});
    std::optional<CheckItem> first;
    // Keeps the "cli" row as it was at the first setupTasksChanged signal, which fires when the
    // row is set to running before install() starts; later signals leave it alone.
    auto connection = QObject::connect(&model, &AppModel::setupTasksChanged, [&] {
      if (!first) first = model.setupTasks().at(1);
    });
    finish(model.installCommandLineTool());
    QObject::disconnect(connection);
    ASSERT_TRUE(first);
    // Going to running clears the old detail and fix but keeps the action, which setCliRow never
    // touches.
    EXPECT_EQ(*first, (CheckItem{"cli", title, State::running, std::nullopt, std::nullopt, FixAction::restart}));
    CheckItem expected = c.row;
    expected.action = FixAction::restart;  // the action stays as it was
    EXPECT_EQ(model.setupTasks().at(1), expected);
    // The "login" row is never changed.
    EXPECT_EQ(model.setupTasks().at(0).state, State::pass);
  }
  // Without a "cli" row the install still runs and no row changes.
  QDir(home() + QStringLiteral("/no such folder")).removeRecursively();
  testing::writeFile(pkexec, "#!/bin/sh\nexec \"$@\"\n");
  const QList<CheckItem> rows{
      CheckItem{"login", "Start your drive at login", State::pass, std::nullopt, std::nullopt, std::nullopt}};
  model.setSetupTasks(rows);
  finish(model.installCommandLineTool());
  // With no "cli" row, setCliRow returns before calling setSetupTasks, so the list stays equal,
  // yet the link is still made.
  EXPECT_EQ(model.setupTasks(), rows);
  EXPECT_TRUE(commandLink_.isInstalled());
}

}  // namespace
}  // namespace orvolan
