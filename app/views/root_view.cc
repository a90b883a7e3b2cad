/*
 * Shows the page that the model's screen names inside the main window, and keeps the window sized
 * to that page. A page exists only while the window is shown: showEvent builds it, a
 * non-spontaneous hide drops it, and screen changes rebuild it only while one is on show. Each
 * page is watched for layout requests so the window refits after the page redraws.
 */
#include "app/views/root_view.h"

#include "app/model.h"
#include "app/views/checks_screen.h"
#include "app/views/dashboard.h"
#include "app/views/onboarding.h"
#include "app/views/symbols.h"
#include "app/views/uninstall_screen.h"

#include <QApplication>
#include <QHideEvent>
#include <QLayout>
#include <QMetaObject>
#include <QVBoxLayout>

namespace orvolan {

RootView::RootView(AppModel& model, std::function<void()> dismissWindow, QWidget* parent)
    : QWidget(parent), model_(model), dismissWindow_(std::move(dismissWindow)), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("root"));
  layout_->setContentsMargins(margin, margin, margin, margin);
  // With no page on show (window closed), a screen change is only recorded; the next showEvent
  // builds the page.
  connect(&model_, &AppModel::screenChanged, this, [this] {
    if (page_) showPage();
  });
}

void RootView::dropPage() {
  if (!page_) return;
  QWidget* old = page_;
  page_ = nullptr;
  layout_->removeWidget(old);
  old->hide();
  old->setParent(nullptr);
  old->deleteLater();
}

void RootView::showPage() {
  dropPage();
  const Screen screen = model_.screen();
  // close copies the dismiss function, so the pages call it without holding a pointer to this
  // view.
  auto close = [dismiss = dismissWindow_] { dismiss(); };
  QWidget* page = nullptr;
  switch (screen.kind) {
    case Screen::Kind::onboarding: page = new Onboarding(model_, screen.step, close); break;
    case Screen::Kind::dashboard: page = new Dashboard(model_); break;
    case Screen::Kind::checks: page = new ChecksScreen(model_, close); break;
    case Screen::Kind::uninstall: page = new UninstallScreen(model_, close); break;
  }
  // For example, the dashboard gets 620 pixels, so with 32 on each side the view is 684 wide;
  // every other page gets 520, for a view 584 wide.
  page->setFixedWidth(screen.kind == Screen::Kind::dashboard ? dashboardWidth : pageWidth);
  layout_->addWidget(page);
  page_ = page;
  page->installEventFilter(this);
  fitToPage();
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  // A page that redraws asks for a new layout: fit the window again once the
  // redraw is over.
  if (watched == page_ && event->type() == QEvent::LayoutRequest && !fitPending_) {
    fitPending_ = true;
    QMetaObject::invokeMethod(this, [this] {
      fitPending_ = false;
      fitToPage();
    }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void RootView::fitToPage() {
  if (!page_) return;
  // maximumWidth holds the fixed width that showPage set; pageWidth is used while the page has no
  // width yet.
  const int width = page_->width() > 0 ? page_->maximumWidth() : pageWidth;
  // Activating the layout first makes the height hints reflect the current body.
  page_->layout()->activate();
  const int height = page_->hasHeightForWidth() ? page_->heightForWidth(width) : page_->sizeHint().height();
  page_->setFixedHeight(height);
  setFixedSize(width + 2 * margin, height + 2 * margin);
  if (QWidget* top = window(); top != this) top->adjustSize();
}

MainWindow::MainWindow(AppModel& model, QWidget* parent) : QMainWindow(parent), model_(model) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QStringLiteral("Orvolan"));
  setWindowIcon(appIcon());
  root_ = new RootView(model_, [this] { close(); });
  setCentralWidget(root_);
  // The window follows its page's size.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::openWith(const Screen& screen) {
  model_.setScreen(screen);
  // A visible window with no page builds it here. A hidden window builds it in showEvent instead,
  // and an existing page was already rebuilt through screenChanged.
  if (isVisible() && !root_->page()) root_->showPage();
  show();
  raise();
  activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
  if (!root_->page()) root_->showPage();
  QMainWindow::showEvent(event);
}

void MainWindow::hideEvent(QHideEvent* event) {
  // A closed window keeps no page: the next opening makes it anew.
  if (!event->spontaneous()) root_->dropPage();
  QMainWindow::hideEvent(event);
}

}  // namespace orvolan
