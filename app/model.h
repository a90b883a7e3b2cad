// AppModel owns the app's state; it lives on the GUI thread. Views read it
// and redraw on its change signals; every action of the app goes through it.
// Its asynchronous work (the status poll, the setup run, the checks and
// fixes) runs as QCoro coroutines on the Qt event loop, so between two
// co_awaits nothing else touches the model, and after one any member may hold
// a newer value.
//
// Setting the status or the choices always notifies; setting any other member
// notifies only when the value changes (rows compared with CheckItem's ==).
// Two exceptions: setMenuOpensAtLogin() acts on every call, and the setup
// run's row updates notify even when a row already held the same values.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "app/check_item.h"
#include "app/cli.h"
#include "app/clock.h"
#include "app/command_link.h"
#include "app/drive_status.h"
#include "app/service.h"
#include "app/settings.h"
#include "app/workspace.h"

namespace orvolan {

// What the user chose on the consent page.
struct SetupChoices {
  bool menuAtLogin = true;  // open the menu at login; applied by the setup run
  bool installCLI = true;   // install the command link during setup
};

// The page of the main window. Two onboarding screens are equal only on the
// same step.
struct Screen {
  enum class Kind { onboarding, dashboard, checks, uninstall };
  // The onboarding pages in the order they are shown.
  enum class Step : int { welcome = 0, consent = 1, setup = 2, verify = 3, done = 4 };
  static constexpr std::array<Step, 5> allSteps{Step::welcome, Step::consent, Step::setup, Step::verify,
                                                Step::done};

  Kind kind = Kind::onboarding;
  Step step = Step::welcome;  // meaningful only when kind is onboarding

  static constexpr Screen onboarding(Step s) { return {Kind::onboarding, s}; }
  static constexpr Screen dashboard() { return {Kind::dashboard, Step::welcome}; }
  static constexpr Screen checks() { return {Kind::checks, Step::welcome}; }
  static constexpr Screen uninstall() { return {Kind::uninstall, Step::welcome}; }

  constexpr bool operator==(const Screen& o) const {
    return kind == o.kind && (kind != Kind::onboarding || step == o.step);
  }
};

class AppModel : public QObject {
  Q_OBJECT

 public:
  // Where an uninstall stands.
  struct UninstallState {
    enum class Kind { done, failed, idle, running };
    Kind kind = Kind::idle;
    QString message;  // for done and failed

    static UninstallState done(QString m) { return {Kind::done, std::move(m)}; }
    static UninstallState failed(QString m) { return {Kind::failed, std::move(m)}; }
    static UninstallState idle() { return {Kind::idle, {}}; }
    static UninstallState running() { return {Kind::running, {}}; }
    bool operator==(const UninstallState&) const = default;
  };

  // What the model reaches outside itself; what a pointer names must outlive
  // the model.
  struct Seams {
    Clock* clock = &Clock::system();
    Workspace* workspace = nullptr;          // nullptr: the app folder's LinuxWorkspace
    ServiceManager* services = nullptr;      // nullptr: the app folder's XDG-autostart manager
    CommandLineTool* commandLink = nullptr;  // nullptr: CommandLineTool::standard()
    QString tool = CLI::url();               // the program run as the tool
    Settings* settings = &Settings::standard();
    // Start restartIfUpdatePending and pollStatus in the constructor. Tests
    // that drive refresh() themselves turn this off.
    bool startTasks = true;
  };

  // The one instance of the app, made on first use with the system's seams.
  static AppModel& shared();

  // Chooses the first page and, when seams.startTasks, starts the restart of
  // a pending update and the status poll.
  explicit AppModel(Seams seams, QObject* parent = nullptr);
  ~AppModel() override;

  // --- State ---

  // The last successfully decoded status; absent until the first good read,
  // never cleared. Written by refresh(); notifies on every write.
  const std::optional<DriveStatus>& status() const { return status_; }
  void setStatus(DriveStatus status);

  // At start the dashboard for a drive that is set up and whose agent is on,
  // else the welcome page.
  Screen screen() const { return screen_; }
  void setScreen(Screen screen);

  // Initially both true. Notifies on every write.
  const SetupChoices& choices() const { return choices_; }
  void setChoices(SetupChoices choices);

  // The setup rows; initially empty.
  const QList<CheckItem>& setupTasks() const { return setupTasks_; }
  void setSetupTasks(QList<CheckItem> rows);

  // The check rows; initially empty.
  const QList<CheckItem>& checks() const { return checks_; }
  void setChecks(QList<CheckItem> rows);

  // True while runChecks() is under way; initially false.
  bool checksRunning() const { return checksRunning_; }
  void setChecksRunning(bool running);

  // At start whether the login item is enabled. Every call (also with the
  // value it holds) compares the login item's live state and registers or
  // unregisters it when they differ; failures are dropped and the next
  // refresh puts the live state back.
  bool menuOpensAtLogin() const { return menuOpensAtLogin_; }
  void setMenuOpensAtLogin(bool on);

  // Initially idle; set by uninstall().
  const UninstallState& uninstallState() const { return uninstallState_; }
  void setUninstallState(UninstallState state);

  // --- Derived, computed on every call ---

  // The setting "setupComplete" and, only when that is true, whether the
  // launch agent is enabled.
  bool setupComplete() const;
  // setupTasks is not empty and every row is pass or skipped, or is "cli" in
  // fail.
  bool setupDone() const;
  // checks is not empty, no run is under way and every row is pass.
  bool checksPassed() const;
  // setupTasks holds a "mount" row in fail.
  bool mountFailed() const;

  // The rows checks holds from the start of a run until the tool reports:
  // "running", "drive", "login", "space", each pending.
  static const QList<CheckItem>& initialChecks();

  // --- Operations; none fails, each leaves its outcome in the members ---

  // Reads the status once ("status" "--json"): stores it when one came back,
  // keeps the old one otherwise; then sets menuOpensAtLogin to the login
  // item's live state.
  QCoro::Task<> refresh();

  // The setup run: registers the agent, waits for approval and for the
  // mount, gives the volume its icon and, when chosen, installs the command
  // link; the outcome is left in setupTasks. Refuses no call: a second run
  // started while one waits replaces the rows, and both then set rows by id
  // in the current list.
  QCoro::Task<> runSetup();

  // Runs "check" "--json" and merges its rows by id into checks; returns at
  // once when a run is under way. A run tied to a page (`tiedTo`, e.g. the
  // page that started it when it was shown) ends when that object is
  // destroyed: the tool is stopped, the output counts as ended, the rows so
  // far stay, and the status refresh and the end of the run follow.
  QCoro::Task<> runChecks(QPointer<QObject> tiedTo = nullptr);

  // The fix button of a check row: opens the settings it names, or (restart)
  // restarts the drive, waits up to 30 s for the mount, and runs the checks.
  QCoro::Task<> fix(FixAction action);

  // Installs the command link and reports the outcome in the setup row "cli".
  QCoro::Task<> installCommandLineTool();

  // Uninstalls through the tool ("uninstall" [--export DIR] [--delete-store])
  // and leaves the outcome in uninstallState. (Written in app/uninstall.cc.)
  QCoro::Task<> uninstall(std::optional<QString> exportTo, bool deleteData);

  // --- The seams, for the views ---
  Clock& clock() const { return *clock_; }
  Workspace& workspace() const { return *workspace_; }
  Settings& settings() const { return *settings_; }
  const Service& service() const { return service_; }
  const CommandLineTool& commandLink() const { return *commandLink_; }

 signals:
  void statusChanged();
  void screenChanged();
  void choicesChanged();
  void setupTasksChanged();
  void checksChanged();
  void checksRunningChanged();
  void menuOpensAtLoginChanged();
  void uninstallStateChanged();

 private:
  QCoro::Task<> restartIfUpdatePending();
  QCoro::Task<> pollStatus();
  QCoro::Task<> restartSequence();
  QList<CheckItem> freshSetupTasks() const;
  bool firstRun() const;
  void ensureVolumeIcon(const QString& mountpoint);
  // Sets the first setup row with this id (state, detail and fix together;
  // title and action stay) and notifies, even when nothing changed. Rows are
  // found by id in the current list, so a run whose list was replaced
  // meanwhile writes into the new one.
  void setSetupRow(const QString& id, CheckItem::State state, std::optional<QString> detail = std::nullopt,
                   std::optional<QString> fix = std::nullopt);

  Clock* clock_;
  Workspace* workspace_;
  Settings* settings_;
  std::unique_ptr<Workspace> ownWorkspace_;
  std::unique_ptr<ServiceManager> ownServices_;  // when the seams gave none
  Service service_;
  CommandLineTool* commandLink_;
  CLI cli_;
  std::unique_ptr<CommandLineTool> ownCommandLink_;
  // Shared with every running coroutine of the model; false once the model
  // is gone, so a coroutine that resumes afterwards ends without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<DriveStatus> status_;
  Screen screen_;
  SetupChoices choices_;
  QList<CheckItem> setupTasks_;
  QList<CheckItem> checks_;
  bool checksRunning_ = false;
  bool menuOpensAtLogin_ = false;
  UninstallState uninstallState_;
};

}  // namespace orvolan
