// The uninstall page: the form's rules, the folder chooser, what the
// Uninstall button hands the model, and the running and done pages.
#include "app/views/uninstall_screen.h"

#include "app/views/view_testing.h"

#include <QCheckBox>
#include <QPushButton>

namespace orvolan {
namespace {

using Kind = AppModel::UninstallState::Kind;
using testing::buttonNamed;
using testing::buttonTitles;
using testing::settle;
using testing::showsText;
using testing::ViewFixture;

class UninstallScreenTest : public ViewFixture {
 protected:
  // Each page counts calls to its close function in closes_, which lets tests see Cancel close it.
  std::unique_ptr<UninstallScreen> page(UninstallScreen::Actions actions = UninstallScreen::Actions::system()) {
    return std::make_unique<UninstallScreen>(*model_, [this] { ++closes_; }, std::move(actions));
  }
  // The system's actions with the folder chooser answering `*chosen`.
  static UninstallScreen::Actions choosing(const std::optional<QString>* chosen) {
    UninstallScreen::Actions actions = UninstallScreen::Actions::system();
    // The chooser reads through the pointer at call time, so a test can change or reset the answer
    // after building the page.
    actions.chooseDirectory = [chosen](QWidget*) { return *chosen; };
    return actions;
  }
  // The note is looked up by name on every call, because each redraw replaces the label.
  static QString note(QWidget* root) { return root->findChild<QLabel*>(QStringLiteral("note"))->text(); }
  static QString noteTone(QWidget* root) {
    return root->findChild<QLabel*>(QStringLiteral("note"))->property("tone").toString();
  }
  static QString uninstallTone(QWidget* root) {
    // The test expects makeButton to record the button's tint as a "tone" property.
    return root->findChild<QPushButton*>(QStringLiteral("uninstallButton"))->property("tone").toString();
  }
  static void toggle(QWidget* root, const char* name) {
    root->findChild<QCheckBox*>(QString::fromLatin1(name))->click();
    // settle follows the click so the checks that follow see the rebuilt page.
    settle();
  }
  int closes_ = 0;
};

TEST_F(UninstallScreenTest, NotesAndTheRedButtonFollowTheChoices) {
  makeModel();
  auto form = page();
  EXPECT_TRUE(showsText(form.get(), QStringLiteral("Uninstall Orvolan")));
  EXPECT_EQ(buttonTitles(form.get()), (QStringList{"Cancel", "Uninstall"}));
  // With no chooser used, the folder is the home folder's "Orvolan Files".
  EXPECT_EQ(form->folder(), home() + QStringLiteral("/Orvolan Files"));
  // export on, delete off
  EXPECT_EQ(note(form.get()), QStringLiteral("The data stays, so reinstalling brings your drive back."));
  EXPECT_EQ(noteTone(form.get()), QStringLiteral("secondary"));
  EXPECT_EQ(uninstallTone(form.get()), QStringLiteral("tint"));
  // export on, delete on
  toggle(form.get(), "deleteData");
  EXPECT_EQ(note(form.get()), QStringLiteral("Your files will be in the folder above."));
  EXPECT_EQ(noteTone(form.get()), QStringLiteral("secondary"));
  EXPECT_EQ(uninstallTone(form.get()), QStringLiteral("tint"));
  // export off, delete on: the files go
  toggle(form.get(), "export");
  EXPECT_EQ(note(form.get()), QStringLiteral("Your files on Orvolan will be gone."));
  EXPECT_EQ(noteTone(form.get()), QStringLiteral("red"));
  EXPECT_EQ(uninstallTone(form.get()), QStringLiteral("red"));
  // With export off, the folder row is gone, so no widget named "folder" exists.
  EXPECT_FALSE(form->findChild<QWidget*>(QStringLiteral("folder")));
  // export off, delete off
  toggle(form.get(), "deleteData");
  EXPECT_EQ(note(form.get()), QStringLiteral("The data stays, so reinstalling brings your drive back."));
  EXPECT_EQ(uninstallTone(form.get()), QStringLiteral("tint"));

  buttonNamed(form.get(), QStringLiteral("Cancel"))->click();
  EXPECT_EQ(closes_, 1);
  // The test expects Cancel to be the Escape action as well.
  EXPECT_TRUE(buttonNamed(form.get(), QStringLiteral("Cancel"))->property("escapeKey").toBool());
}

TEST_F(UninstallScreenTest, ChosenFolderGetsOrvolanFilesAndSurvivesTheExportSwitch) {
  makeModel();
  std::optional<QString> chosen = QStringLiteral("/Volumes/Backup");
  auto form = page(choosing(&chosen));
  // The click reaches the stubbed chooser, so no dialog opens.
  buttonNamed(form.get(), QStringLiteral("Choose…"))->click();
  settle();
  EXPECT_EQ(form->folder(), QStringLiteral("/Volumes/Backup/Orvolan Files"));
  EXPECT_EQ(form->findChild<QWidget*>(QStringLiteral("folder"))->property("fullText").toString(),
            QStringLiteral("/Volumes/Backup/Orvolan Files"));
  // Turning export off and on again rebuilds the row from the stored folder, which must keep the
  // chosen path.
  toggle(form.get(), "export");
  toggle(form.get(), "export");
  EXPECT_EQ(form->findChild<QWidget*>(QStringLiteral("folder"))->property("fullText").toString(),
            QStringLiteral("/Volumes/Backup/Orvolan Files"));
  // A cancelled chooser changes nothing.
  chosen.reset();
  // With the answer reset to nothing, choose must leave folder() unchanged.
  form->choose();
  EXPECT_EQ(form->folder(), QStringLiteral("/Volumes/Backup/Orvolan Files"));
}

TEST_F(UninstallScreenTest, UninstallRunsWithTheFormsValuesAndShowsEachState) {
  makeModel();
  tool_.set(QStringLiteral("status"), testing::FakeTool::statusJSON(false));
  const std::optional<QString> chosen = QStringLiteral("/Volumes/Backup");
  auto form = page(choosing(&chosen));
  form->choose();
  settle();
  // The fake tool answers "uninstall" with exit 2 and no message.
  buttonNamed(form.get(), QStringLiteral("Uninstall"))->click();
  settle();
  // Right after the click the model is running, and the page shows the spinner with no buttons.
  EXPECT_EQ(model_->uninstallState().kind, Kind::running);
  EXPECT_TRUE(showsText(form.get(), QStringLiteral("Uninstalling Orvolan")));
  EXPECT_TRUE(showsText(form.get(), QStringLiteral("Copying your files, then detaching the drive.")));
  EXPECT_TRUE(buttonTitles(form.get()).isEmpty());
  // pumpUntil runs the event loop until the fake tool's failure arrives; the message names the
  // command along with the export folder.
  ASSERT_TRUE(testing::pumpUntil([&] { return model_->uninstallState().kind == Kind::failed; }));
  settle();
  const QString failure = QStringLiteral("orvolan uninstall --export /Volumes/Backup/Orvolan Files failed");
  EXPECT_EQ(model_->uninstallState().message, failure);
  EXPECT_EQ(form->findChild<QLabel*>(QStringLiteral("failure"))->text(), failure);
  EXPECT_EQ(buttonTitles(form.get()), (QStringList{"Cancel", "Uninstall"}));

  // Without the copy the running page says so.
  toggle(form.get(), "export");
  // Setting the state directly shows the running page without calling the tool again.
  model_->setUninstallState(AppModel::UninstallState::running());
  settle();
  EXPECT_TRUE(showsText(form.get(), QStringLiteral("Detaching the drive.")));
}

TEST_F(UninstallScreenTest, DonePageOffersTheCopyTheTrashAndQuit) {
  makeModel();
  model_->setUninstallState(AppModel::UninstallState::done(QStringLiteral("Done message.")));
  int quits = 0, trashed = 0;
  // The done page gets counting actions in place of the system ones, and no folder chooser.
  auto done = page({.chooseDirectory = {},
                    .moveAppToTrash =
                        [&] {
                          ++trashed;
                          return false;  // a failed move still quits
                        },
                    .quit = [&] { ++quits; }});
  done->redraw();
  settle();
  EXPECT_TRUE(showsText(done.get(), QStringLiteral("Orvolan is uninstalled")));
  EXPECT_TRUE(showsText(done.get(), QStringLiteral("Done message.")));
  // The open button sits in the page's content, so it is clicked below even though it is not in
  // this list.
  EXPECT_EQ(buttonTitles(done.get()), (QStringList{"Move Orvolan to Trash", "Quit"}));
  buttonNamed(done.get(), QStringLiteral("Open Copied Files"))->click();
  // Export is on by default, so the page opens the home folder's "Orvolan Files".
  EXPECT_EQ(workspace_.opened, std::vector<QString>{QUrl::fromLocalFile(home() + "/Orvolan Files").toString()});
  buttonNamed(done.get(), QStringLiteral("Move Orvolan to Trash"))->click();
  EXPECT_EQ(trashed, 1);
  EXPECT_EQ(quits, 0);  // the quit comes from the event loop, after the move
  // The queued quit arrives once the event loop runs.
  ASSERT_TRUE(testing::pumpUntil([&] { return quits == 1; }));
  buttonNamed(done.get(), QStringLiteral("Quit"))->click();
  // The Quit button calls quit directly, with nothing queued.
  EXPECT_EQ(quits, 2);
}

TEST(AppBundlePath, OnlyAnAppFolderIsEverMovedToTheTrash) {
  testing::gui();
  // This test program is no app: there is nothing to move, not two folders
  // above it.
  EXPECT_EQ(appBundlePath(), std::nullopt);
}

}  // namespace
}  // namespace orvolan
