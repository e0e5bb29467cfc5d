#pragma once

// The desktop's windows over one started Host: the main window with its four pages (accounts, run
// log, plug-ins, settings), its menus and tray icon, the add-account window and the closing
// splash. Every action is one of the core's; whatever may wait for the network or a plug-in runs
// on a worker and reports back through the event loop. GUI thread only.

#include <QIcon>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "support/setting_table.h"
#include "ui/qt/list_models.h"
#include "ui/qt/qt_operator.h"
#include "ui/qt/serial_worker.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QMenu;
class QRadioButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTableView;
class QTimer;

namespace ruda::shell {
class Host;
}

namespace ruda::ui {

// What the windows work on. Everything outlives the main window.
struct DesktopContext {
  shell::Host& host;
  QtOperator& operator_port;
  LogModel& log_model;
  SerialWorker& plugin_worker;                 // plug-in commands and the teardown, one at a time
  SerialWorker& account_worker;                // adds, offline, delete, QR add
  std::function<void()> before_teardown = {};  // on the plug-in worker, first thing of a close
  // Set when a close is confirmed (and when the desktop goes): long waits of the workers give up.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};

// Places a window in the middle of the screen (top = half the screen height minus half its
// height), as every window of the program opens.
void CentreVertically(QWidget* window);

// The program's icon (drawn, so no image file ships with it). The image may be made on any thread,
// the icon on the GUI thread only.
QImage ProgramImage();
QIcon ProgramIcon();

// Fills the free space of a window with its background and gives it rounded corners.
class RoundedWindow : public QWidget {
  Q_OBJECT

 public:
  RoundedWindow(int radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  const int radius_;
  QPoint drag_offset_;
  bool dragging_ = false;
};

// The settings page: three radio pairs, the log threshold, the relay scheme and the custom relay
// address, each written to main/setting.ini as it changes (Load() reads them all again); and the
// AI groups, whose boxes are neither stored nor read.
class SettingsPage final : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(const DesktopContext& context, QWidget* parent = nullptr);
  void Load();
  // The relay combo box from "使用WebHook的方案" (once, when the main window opens).
  void LoadRelayScheme();

 private:
  void ThresholdChanged(const QString& text);
  // The three AI groups from the given row of the page's grid on (two rows).
  void BuildAiGroups(QGridLayout* layout, int row);

  const DesktopContext& context_;
  struct RadioPair {
    support::SettingId key;
    QRadioButton* on = nullptr;
    QRadioButton* off = nullptr;
  };
  RadioPair pairs_[3];
  QLineEdit* threshold_ = nullptr;
  QComboBox* relay_scheme_ = nullptr;
  QLineEdit* relay_address_ = nullptr;
  bool loading_ = false;
};

// The add-account window: AppID, secret, type and connection kind; "Add" runs the core's add
// action on the account worker. Remembers the form in main/config.ini (section "Robot").
class AddAccountWindow final : public RoundedWindow {
  Q_OBJECT

 public:
  AddAccountWindow(const DesktopContext& context, QWidget* parent = nullptr);

 signals:
  void Added();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Add();
  void Remember(const char* key, const QString& value);
  void ShowPlaceholder(QLineEdit* edit, bool placeholder);

  const DesktopContext& context_;
  QLineEdit* appid_ = nullptr;
  QLineEdit* secret_ = nullptr;
  QLineEdit* token_ = nullptr;
  QComboBox* domain_ = nullptr;
  QComboBox* kind_ = nullptr;
};

class MainWindow final : public RoundedWindow {
  Q_OBJECT

 public:
  explicit MainWindow(const DesktopContext& context);
  ~MainWindow() override;

  enum Page { kAccountsPage = 0, kLogPage, kPluginsPage, kSettingsPage };
  // Settings are read again each time their page is shown.
  void SelectPage(int page);
  int CurrentPage() const;

  // The close button and the tray's "关闭框架": asks, then closes in order.
  void RequestClose();
  // Tray left click and "打开框架": restores, raises or (when visible and in front) minimises.
  void ToggleFromTray();
  // Start-up is over: the tray may show the window from now on.
  void FinishStartUp();

  // The menus, so tests can trigger items by caption.
  QMenu* AccountMenu() const { return account_menu_; }
  QMenu* LogMenu() const { return log_menu_; }
  QMenu* PluginMenu() const { return plugin_menu_; }
  // Sets the captions and check marks a right click shows (the plug-in toggle caption follows the
  // selected row).
  void PrepareLogMenu();
  void PreparePluginMenu();

  AccountModel& account_model() { return *account_model_; }
  PluginModel& plugin_model() { return *plugin_model_; }
  AddAccountWindow* add_window() const { return add_window_; }
  void OpenAddWindow();

 signals:
  // The teardown has finished (plug-ins disabled, connections closed, pools and threads gone).
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* BuildAccountPage();
  QWidget* BuildLogPage();
  QWidget* BuildPluginPage();
  void BuildTray();
  void BuildLogMenu();
  int SelectedRow(QTableView* view) const;
  void RunPluginCommand(std::function<void(int row)> command);
  void ToggleFileLog();
  void ToggleDebug();
  void QrAdd();
  void DeleteSelected();
  void OfflineSelected();

  const DesktopContext& context_;
  AccountModel* account_model_ = nullptr;
  PluginModel* plugin_model_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QButtonGroup* page_buttons_ = nullptr;
  SettingsPage* settings_page_ = nullptr;
  QTableView* account_view_ = nullptr;
  QTableView* log_view_ = nullptr;
  QTableView* plugin_view_ = nullptr;
  QMenu* account_menu_ = nullptr;
  QMenu* log_menu_ = nullptr;
  QMenu* plugin_menu_ = nullptr;
  QAction* toggle_plugin_action_ = nullptr;
  QAction* isolate_plugin_action_ = nullptr;  // checkable "隔离运行"
  QAction* auto_scroll_action_ = nullptr;
  QAction* file_log_action_ = nullptr;
  QAction* debug_action_ = nullptr;
  QAction* filter_actions_[log::kFilterCount] = {};
  QSystemTrayIcon* tray_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  QPointer<AddAccountWindow> add_window_;
  bool starting_ = true;
  bool closing_ = false;
};

// "程序正在关闭，请耐心等待!!": shown while the teardown runs; closes itself after a second.
class ClosingSplash final : public RoundedWindow {
  Q_OBJECT

 public:
  explicit ClosingSplash(QWidget* parent = nullptr);

 signals:
  void TimedOut();
};

}  // namespace ruda::ui
