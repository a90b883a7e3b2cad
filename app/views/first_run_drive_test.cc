// The whole first run through the app's own windows, on a desktop of its own
// (Xvfb with a tray host), against the built tool, the XDG-autostart service
// manager with the agent's supervisor, the real orvod agent and the
// stand-ins; HOME in a temporary folder, in the private mount and network
// namespaces the drive sandbox library enters before main. Welcome, consent,
// setup, verify, done, the dashboard and the menu with the drive mounted,
// then an uninstall that copies the files out. Pictures of the real drive go
// to <build>/screenshots/first-run-*.png.
#include "app/cli.h"
#include "app/command_link.h"
#include "app/drive_status.h"
#include "app/drive_testing.h"
#include "app/model.h"
#include "app/service.h"
#include "app/xdg_service_manager.h"
#include "app/views/desktop_testing.h"
#include "app/views/menu_content.h"
#include "app/views/orvolan_app.h"
#include "app/views/root_view.h"
#include "app/views/updater.h"
#include "app/views/view_testing.h"
#include "linux/standin.h"
#include "linux/testing/drive_sandbox.h"
#include "util/read_file.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvolan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = CheckItem::State;
using testing::buttonNamed;
using testing::pumpUntil;
using testing::DesktopEnvironment;

::testing::Environment* const desktopEnvironment = testing::addDesktopEnvironment();

std::string describe(const QList<CheckItem>& rows) {
  std::string out;
  for (const CheckItem& r : rows) {
    out += r.id.toStdString() + ": " + rawValue(r.state).toStdString() + " " +
           r.detail.value_or(QString()).toStdString() + " | " + r.fix.value_or(QString()).toStdString() + "\n";
  }
  return out;
}

bool mountedBelow(const fs::path& home) {
  for (const auto& m : standin::mounts()) {
    if (m.target.starts_with(home.string())) return true;
  }
  return false;
}

QString shot(const char* name) {
  const QString dir = QStringLiteral(ORVOLAN_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  return dir + QStringLiteral("/first-run-") + QString::fromLatin1(name) + QStringLiteral(".png");
}

class FirstRunDriveTest : public testing::DriveHomeFixture {
 protected:
  void SetUp() override {
    if (!DesktopEnvironment::desktop()) GTEST_SKIP() << "no Xvfb on this machine";
    ASSERT_EQ(orvolan::testing::private_namespaces_error(), "");
    testing::gui();
    ASSERT_NO_FATAL_FAILURE(prepareDriveHome("orvolan-first-run-"));
    workspace_ = std::make_unique<testing::FakeWorkspace>();
    workspace_->iconResource = QString::fromStdString((bundle_ / "Contents/Resources/VolumeIcon.icns").string());
  }

  void TearDown() override {
    app_.reset();
    model_.reset();
    if (!DesktopEnvironment::desktop()) return;
    // The poll may be asleep on the system clock: let it wake and end.
    pumpUntil([] { return false; }, 5500ms);
    // Unregistering (again) stops the agent, which detaches the volume.
    (void)Service(*services_).unregister();
    EXPECT_FALSE(mountedBelow(home_)) << "a mount was left behind";
    orvolan::testing::sweep(home_);
    orvolan::testing::remove_if_unmounted(home_, root_);
  }

  QWidget* page() const { return app_->window()->root()->page(); }

  std::string daemonLog() const {
    return orvolan::read_file((home_ / "Library/Logs/Orvolan/orvod.log").string());
  }

  // Clicks the page's button with that title once it is there.
  void click(const QString& title, std::chrono::milliseconds limit = 30s) {
    ASSERT_TRUE(pumpUntil([&] { return page() && buttonNamed(page(), title); }, limit))
        << "no button " << title.toStdString() << "\nsetup:\n"
        << describe(model_->setupTasks()) << "checks:\n"
        << describe(model_->checks());
    buttonNamed(page(), title)->click();
    testing::settle();
  }

  void save(const char* name) {
    testing::settle();
    app_->window()->adjustSize();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(app_->window()->grab().save(shot(name)));
  }

  QStringList menuItems() {
    app_->menu()->refreshItems();
    QStringList items;
    for (QAction* a : app_->menu()->menu()->actions()) {
      if (a->isVisible()) items << (a->isSeparator() ? QStringLiteral("---") : a->text());
    }
    return items;
  }

  std::unique_ptr<testing::FakeWorkspace> workspace_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<OrvolanApp> app_;
};

TEST_F(FirstRunDriveTest, FromWelcomeToAMountedDriveAndBackOut) {
  model_ = std::make_unique<AppModel>(driveSeams(workspace_.get()));
  Updater updater([](Updater&) { return std::make_unique<PackageManagerUpdates>(); });
  app_ = std::make_unique<OrvolanApp>(*model_, updater);
  app_->launch();
  ASSERT_TRUE(app_->window()->isVisible()) << "a fresh machine opens the window at launch";
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::welcome));

  click(QStringLiteral("Continue"));
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::consent));
  click(QStringLiteral("Allow and Set Up"));
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::setup));

  // Setup: every row passes, then "Continue" leads to the checks.
  ASSERT_TRUE(pumpUntil([&] { return model_->setupDone() || model_->mountFailed(); }, 330s))
      << describe(model_->setupTasks());
  ASSERT_TRUE(model_->setupDone()) << describe(model_->setupTasks()) << "daemon log:\n" << daemonLog();
  for (const CheckItem& row : model_->setupTasks()) EXPECT_EQ(row.state, State::pass) << describe(model_->setupTasks());
  save("setup");
  click(QStringLiteral("Continue"));
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::verify));

  // Verify: every check passes; "Continue" marks setup complete.
  ASSERT_TRUE(pumpUntil([&] { return !model_->checksRunning(); }, 120s));
  ASSERT_TRUE(model_->checksPassed()) << describe(model_->checks());
  save("verify");
  click(QStringLiteral("Continue"));
  EXPECT_TRUE(settings_->setupComplete());
  EXPECT_TRUE(model_->setupComplete());
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::done));
  click(QStringLiteral("Open Orvolan"));
  EXPECT_EQ(model_->screen(), Screen::dashboard());

  // Files on the drive, twice over, so that something is saved.
  const fs::path drive = home_ / "Orvolan";
  std::string data;
  for (std::uint32_t i = 0; i < 4 * 1024 * 1024; ++i) data.push_back(char('a' + (i * 7919u + i / 4096) % 26));
  for (const char* name : {"one.bin", "two.bin"}) {
    std::ofstream(drive / name, std::ios::binary) << data;
  }
  ::sync();

  // The dashboard and the menu show the mounted drive with its figures.
  auto badgeText = [&] {
    auto* badge = page() ? page()->findChild<QWidget*>(QStringLiteral("badge")) : nullptr;
    return badge ? badge->property("text").toString() : QString();
  };
  ASSERT_TRUE(pumpUntil([&] { return badgeText() == QStringLiteral("Mounted"); }, 30s));
  ASSERT_TRUE(pumpUntil(
      [&] { return model_->status() && model_->status()->volume_used.value_or(0) >= 8'000'000; }, 30s));
  const QStringList items = menuItems();
  ASSERT_GE(items.size(), 3);
  EXPECT_EQ(items[0], QStringLiteral("Orvolan · Mounted"));
  EXPECT_TRUE(items[1].contains(QStringLiteral(" used · ")) && items[1].endsWith(QStringLiteral(" saved")))
      << items[1].toStdString();
  EXPECT_EQ(items[2], QStringLiteral("---"));
  EXPECT_TRUE(items.contains(QStringLiteral("Open Orvolan")));
  EXPECT_EQ(app_->tray()->property("symbol").toString(), QStringLiteral("externaldrive.fill"));
  save("dashboard");
  std::cout << "menu: " << items[0].toStdString() << " / " << items[1].toStdString() << "\n";

  // Uninstall with the files copied out (the page's defaults).
  for (QAction* a : app_->menu()->menu()->actions()) {
    if (a->text() == QStringLiteral("Uninstall Orvolan…")) a->trigger();
  }
  EXPECT_EQ(model_->screen(), Screen::uninstall());
  testing::settle();
  save("uninstall");
  click(QStringLiteral("Uninstall"));
  ASSERT_TRUE(pumpUntil(
      [&] { return model_->uninstallState().kind != AppModel::UninstallState::Kind::running &&
                   model_->uninstallState().kind != AppModel::UninstallState::Kind::idle; },
      180s));
  ASSERT_EQ(model_->uninstallState().kind, AppModel::UninstallState::Kind::done) << model_->uninstallState().message.toStdString();
  EXPECT_EQ(model_->uninstallState().message,
            QStringLiteral("Your files are in ~/Orvolan Files. The drive's data is kept, so reinstalling Orvolan "
                           "brings your drive back."));
  EXPECT_FALSE(settings_->setupComplete());
  ASSERT_TRUE(pumpUntil([&] { return page() && buttonNamed(page(), QStringLiteral("Open Copied Files")); }, 10s));
  save("uninstalled");
  for (const char* name : {"one.bin", "two.bin"}) {
    const std::string copied = orvolan::read_file((home_ / "Orvolan Files" / name).string());
    EXPECT_TRUE(copied == data) << name << " was not copied whole";
  }
  // The tool now reports the drive not installed.
  std::optional<DriveStatus> after;
  const CLI cli(tool_);
  auto read = [](const CLI* cli, std::optional<DriveStatus>* out) -> QCoro::Task<> {
    QStringList arguments{QStringLiteral("status"), QStringLiteral("--json")};
    *out = co_await cli->json<DriveStatus>(std::move(arguments));
  }(&cli, &after);
  ASSERT_TRUE(pumpUntil([&] { return after.has_value(); }, 30s));
  EXPECT_FALSE(after->installed);
  EXPECT_FALSE(after->mounted);
  EXPECT_FALSE(mountedBelow(home_));
}

}  // namespace
}  // namespace orvolan
