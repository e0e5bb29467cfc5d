// gui_screenshots --dir RUN_DIR --out DIR
// Opens the desktop front end over a prepared run directory (see scripts/screenshots.sh), waits
// until its accounts are online and its plug-ins listed, and saves a PNG of each page and of the
// add-account window. Ends without the close question.

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QThread>
#include <cstdio>
#include <string>

#include "ui/qt/desktop_main.h"

namespace {

// Lets the event loop run until done() holds or the time is up.
template <typename Done>
bool Settle(Done done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

bool AllOnline(ruda::shell::Host& host) {
  const auto accounts = host.accounts().List();
  if (accounts.empty()) return false;
  for (const auto& account : accounts) {
    if (!account.online) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    if (arg == "--out") out = argv[i + 1];
  }
  if (dir.empty() || out.empty()) {
    std::fprintf(stderr, "usage: gui_screenshots --dir RUN_DIR --out DIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ruda::ui::Desktop desktop(dir);
  desktop.Start([](int) {}, false);
  if (!Settle([&] { return desktop.started(); }, 30000)) {
    std::fprintf(stderr, "gui_screenshots: the main window did not open\n");
    return 1;
  }
  ruda::ui::MainWindow* window = desktop.window();
  if (!Settle([&] { return AllOnline(desktop.host()); }, 30000)) {
    std::fprintf(stderr, "gui_screenshots: not every account came online\n");
  }
  // Some traffic for the log, then one refresh of the account list to show the counters.
  Settle([] { return false; }, 3000);
  window->account_model().Refresh();
  auto* log_view = window->findChild<QTableView*>(QStringLiteral("logTableView"));
  if (log_view != nullptr) log_view->scrollToBottom();

  const char* const kNames[4] = {"accounts", "log", "plugins", "settings"};
  for (int page = 0; page < 4; ++page) {
    window->SelectPage(page);
    Settle([] { return false; }, 300);
    const QString file = QString::fromStdString(out) + "/screenshot-" + kNames[page] + ".png";
    if (!window->grab().save(file)) {
      std::fprintf(stderr, "gui_screenshots: cannot write %s\n", file.toUtf8().constData());
      return 1;
    }
  }
  window->SelectPage(0);
  window->OpenAddWindow();
  Settle([] { return false; }, 300);
  window->add_window()->grab().save(QString::fromStdString(out) + "/screenshot-add-account.png");
  window->add_window()->close();
  return 0;
}
