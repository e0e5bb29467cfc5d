// The desktop front end, offscreen: the real Desktop (Host, workers, windows) in a temporary run
// directory against the fake platform; widgets found by object name, message boxes answered
// through the Qt operator's answerer.

#include <signal.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "accounts/account_actions.h"
#include "accounts/account_store.h"
#include "fake_platform.h"
#include "gateway/relay.h"
#include "support/ini.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "ui/qt/desktop_main.h"
#include "ui/qt/list_models.h"

namespace fs = std::filesystem;
using ruda::ui::Desktop;

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under a directory with its size and modification time: what "unchanged" means.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  // Keys are paths relative to root; each value is "dir", or a file's size and write time joined
  // by "@", so two equal maps mean nothing was added, removed, resized or rewritten. Every call
  // takes the error_code, so the walk does not throw.
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    std::string state = it->is_directory(error) ? "dir" : std::to_string(it->file_size(error));
    if (!it->is_directory(error)) {
      state += "@" + std::to_string(it->last_write_time(error).time_since_epoch().count());
    }
    tree[fs::relative(path, root, error).string()] = state;
  }
  return tree;
}

// A process that has ended (reaped, or a zombie waiting for its parent).
bool ProcessGone(pid_t pid) {
  // The stat line is "pid (name) state ..."; the state follows the last ")" because the name may
  // hold parentheses itself. A reaped process has no file, so the empty read finds no ")" and
  // counts as gone, as does state Z.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

}  // namespace

using ruda::ui::MainWindow;
using ruda::ui::OperatorMessage;

// Each private slot is one Qt test; Qt Test runs init before it and cleanup after it.
class DesktopTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void AddAccountRefusalsComeInOrder_data();
  void AddAccountRefusalsComeInOrder();
  void AddAccountSucceedsAgainstThePlatform();
  void SlowTokenEndpointLeavesTheWindowResponsive();
  void PlaceholdersClearOnFocusAndComeBack();
  void AccountMenuLogsInAndTakesOffline();
  void SettingsPageLoadsAndWrites();
  void LogListKeepsOrderColoursAndThreshold();
  void LogMenuCopiesAndShowsTheSelectedLine();
  void PluginMenuCaptionFollowsTheRow();
  void PluginMenuIsolationIsCheckedAndStored();
  void AStuckPluginRowTurnsRedAndKeepsTheSelection();
  void CloseQuestionNoKeepsRunning();
  void CloseQuestionYesTearsDown();
  void TrayClickRestoresAndMinimises();
  void VersionCheckGatesTheStart_data();
  void VersionCheckGatesTheStart();
  void NoDisplaySuggestsHeadless();
  void SplashShowsTheStatusTextAlone();
  void StoredAccountsShowAsTheyLoad();
  void SettingsPageShowsWhatTheHostUses();
  void AiGroupsAreBuiltAndStoreNothing();
  void ConfirmedCloseEndsTheQrTool();
  void SecondDesktopLeavesARunningHostsDirectoryAlone();

 private:
  // Starts the desktop (no splash waits) and waits for the main window.
  void StartDesktop();
  // Makes the desktop and starts it without waiting.
  void LaunchDesktop();
  // Starts the desktop with the probe plug-in added and enabled.
  void StartWithEnabledProbe();
  // The same setting.ini the desktop reads, since the desktop runs in dir_.
  ruda::support::Settings Settings() const {
    return ruda::support::Settings(dir_->path() / "main" / "setting.ini");
  }
  template <typename T>
  T* Find(const char* name, QWidget* root = nullptr) const {
    // Widgets are found by object name under the main window unless another root is given; the
    // result is null when there is no such widget.
    if (root == nullptr) root = desktop_->window();
    return root->findChild<T*>(QString::fromUtf8(name));
  }
  QAction* MenuItem(QMenu* menu, const QString& caption) const;
  // Adds an account with the core's add action, as an earlier run would have.
  bool AddThroughTheCore(const ruda::accounts::NewAccount& account) {
    auto& host = desktop_->host();
    return host.accounts().Add(account, ruda::shell::AddSource::kPlain).ok();
  }
  // Fills and submits the add-account window.
  void SubmitAdd(const QString& appid, const QString& secret, int domain, int kind);
  void SelectRow(const char* view, int row);

  // A fresh run directory for each test.
  std::unique_ptr<ruda::test_support::TempDir> dir_;
  std::unique_ptr<ruda::fake::FakePlatform> platform_;
  std::unique_ptr<Desktop> desktop_;
  // Every message box the desktop would have shown, in order.
  std::vector<OperatorMessage> messages_;
  // Every target the desktop would have opened.
  std::vector<std::string> opened_;
  // The answer every message box gets; true answers yes.
  bool answer_ = false;
  // Stays -1 until the desktop reports its exit status.
  int exit_status_ = -1;
};

// Writes the endpoints before any Desktop exists, so the host sends its token and OpenAPI requests
// to this test's fake platform.
void DesktopTest::init() {
  dir_ = std::make_unique<ruda::test_support::TempDir>("ruda_gui_");
  platform_ = std::make_unique<ruda::fake::FakePlatform>();
  fs::create_directories(dir_->path() / "main");
  const auto settings = Settings();
  settings.Set("token", platform_->token_url(), "endpoints");
  settings.Set("openapi", platform_->base_url(), "endpoints");
  messages_.clear();
  opened_.clear();
  answer_ = false;
  exit_status_ = -1;
}

void DesktopTest::cleanup() {
  // The desktop goes first since it uses the platform and the run directory; the directory goes
  // last.
  desktop_.reset();
  platform_.reset();
  dir_.reset();
}

void DesktopTest::LaunchDesktop() {
  desktop_ = std::make_unique<Desktop>(dir_->path());
  // Stands in for the message boxes: each is recorded and answered with answer_ as it is at that
  // moment.
  desktop_->operator_port().SetAnswerer([this](const OperatorMessage& message) {
    messages_.push_back(message);
    return answer_;
  });
  desktop_->operator_port().SetOpener(
      [this](const std::string& target) { opened_.push_back(target); });
  desktop_->Start([this](int status) { exit_status_ = status; }, false);
}

void DesktopTest::StartDesktop() {
  LaunchDesktop();
  // Polls while turning the event loop, as start-up runs through it.
  QTRY_VERIFY(desktop_->started());
  QVERIFY(desktop_->window() != nullptr);
  // Waiting here means the stored accounts are already loaded when a test begins.
  desktop_->host().WaitForAccountLoading();
}

void DesktopTest::StartWithEnabledProbe() {
  fs::create_directories(dir_->path() / "plugin");
  // The probe plug-in from the build tree, copied into the run directory's plugin folder.
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so",
                dir_->path() / "plugin" / "probe.so");
  StartDesktop();
  auto& actions = desktop_->host().plugins();
  // Plug-in actions run on the plug-in worker, so they are posted there; the wait below sees the
  // result through the model.
  desktop_->plugin_worker().Post([&actions, this] {
    actions.Add(dir_->path() / "plugin" / "probe.so");
    actions.Enable(ruda::shell::PluginRef::Row(0));
  });
  QTRY_COMPARE(desktop_->window()->plugin_model().index(0, 0).data().toString(), QString("启用"));
}

QAction* DesktopTest::MenuItem(QMenu* menu, const QString& caption) const {
  // Looks the action up by caption among the menu's children; nullptr when no action has it.
  for (QAction* action : menu->findChildren<QAction*>()) {
    if (action->text() == caption) return action;
  }
  return nullptr;
}

void DesktopTest::SubmitAdd(const QString& appid, const QString& secret, int domain, int kind) {
  MainWindow* window = desktop_->window();
  window->OpenAddWindow();
  QWidget* add = window->add_window();
  // A null string leaves the box's placeholder text in place, so the placeholder is what gets
  // submitted.
  if (!appid.isNull()) Find<QLineEdit>("appIdLineEdit", add)->setText(appid);
  if (!secret.isNull()) Find<QLineEdit>("secretLineEdit", add)->setText(secret);
  // Index -1 leaves no item chosen.
  Find<QComboBox>("domainComboBox", add)->setCurrentIndex(domain);
  Find<QComboBox>("kindComboBox", add)->setCurrentIndex(kind);
  QTest::mouseClick(Find<QPushButton>("addPushButton", add), Qt::LeftButton);
}

void DesktopTest::SelectRow(const char* view, int row) {
  auto* table = Find<QTableView>(view);
  // Cleared first so that row -1 leaves nothing selected.
  table->selectionModel()->clearSelection();
  if (row >= 0) table->selectRow(row);
}

void DesktopTest::AddAccountRefusalsComeInOrder_data() {
  QTest::addColumn<QString>("appid");   // null: the box keeps its placeholder
  QTest::addColumn<QString>("secret");  // null: the box keeps its placeholder
  QTest::addColumn<int>("domain");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("text");
  // The rows follow the order the window checks in: type, then blank boxes, then a listed AppID,
  // then the login itself.
  QTest::newRow("no type") << QString() << QString() << -1 << "提示"
                           << "请选择机器人类型";
  QTest::newRow("type but AppID placeholder") << QString() << "s" << 0 << "提示"
                                              << "不能有空着的喔！填完整这个在登陆~";
  QTest::newRow("listed AppID") << "1001"
                                << "s" << 1 << "提示"
                                << "BOT账户已存在";
  // The secret box's placeholder text goes in as the secret, which app 1002 does not take, so the
  // platform refuses the login.
  QTest::newRow("secret placeholder taken as the secret")
      << "1002" << QString() << 1 << "登录失败"
      << "登录失败，原因可能如下。\r\n1.AppID错误\r\n2.令牌错误\r\n3.IP未添加到白名单";
}

void DesktopTest::AddAccountRefusalsComeInOrder() {
  QFETCH(QString, appid);
  QFETCH(QString, secret);
  QFETCH(int, domain);
  QFETCH(QString, title);
  QFETCH(QString, text);
  platform_->AddApp("1001", "s");
  platform_->AddApp("1002", "s");  // known, but not with the secret "密钥"
  StartDesktop();
  auto& host = desktop_->host();
  // Lists 1001 before the form is used, so the third row meets an account that already exists.
  QVERIFY(AddThroughTheCore({"1001", "s", 0, 0}));

  SubmitAdd(appid, secret, domain, 0);
  // Waits, as a refusal may come back from a worker rather than during the click.
  QTRY_COMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(messages_[0].title), title);
  // A failed check says why below its own text.
  QCOMPARE(QString::fromStdString(messages_[0].text).section(QStringLiteral("\r\n原因："), 0, 0),
           text);
  // No refusal adds an account: 1001 stays the only one.
  QCOMPARE(host.accounts().List().size(), std::size_t{1});
  QVERIFY(desktop_->window()->add_window() != nullptr);  // stays open
  // The test expects the host still to report a login pending after any of these refusals.
  QVERIFY(host.Inspect().login_pending);
}

void DesktopTest::AddAccountSucceedsAgainstThePlatform() {
  // The third argument is the name the platform gives the bot, shown in the second column.
  platform_->AddApp("2001", "secret", "小助手");
  StartDesktop();
  // Domain 0, kind 1: the row shows WebHook, and config.ini gets 类型 0 and 连接方式 1.
  SubmitAdd("2001", "secret", 0, 1);
  // A successful add closes the add window.
  QTRY_VERIFY(desktop_->window()->add_window() == nullptr);
  QVERIFY(messages_.empty());
  auto& model = desktop_->window()->account_model();
  QTRY_COMPARE(model.rowCount(), 1);
  QCOMPARE(model.index(0, 0).data().toString(), QString("2001"));
  QCOMPARE(model.index(0, 1).data().toString(), QString("小助手"));
  QCOMPARE(model.index(0, 2).data().toString(), QString("WebHook"));
  QCOMPARE(model.index(0, 3).data().toString(), QString("离线"));
  QCOMPARE(model.index(0, 4).data().toString(), QString());
  QCOMPARE(model.BotNumber(0), 1);
  QVERIFY(!desktop_->host().Inspect().login_pending);
  // The form is remembered, the secret is not.
  const ruda::support::Settings config(dir_->path() / "main" / "config.ini");
  QCOMPARE(config.Get("AppID", "Robot"), std::string("2001"));
  QCOMPARE(config.Get("类型", "Robot"), std::string("0"));
  QCOMPARE(config.Get("连接方式", "Robot"), std::string("1"));
  QVERIFY(config.Get("密钥", "Robot").empty());
  // And the store has it for the next start.
  QVERIFY(fs::exists(dir_->path() / "main" / "user.json"));
}

void DesktopTest::SlowTokenEndpointLeavesTheWindowResponsive() {
  ruda::fake::Reply slow;
  // A made-up token answered after 1.5 seconds; the token endpoint is pointed at it before the
  // desktop starts.
  slow.body = R"({"access_token":"not-issued","expires_in":"7200"})";
  slow.delay = std::chrono::milliseconds(1500);
  platform_->SetReply("POST", "/slow/token", slow);
  Settings().Set("token", platform_->base_url() + "slow/token", "endpoints");
  StartDesktop();
  platform_->ClearRequests();

  SubmitAdd("3001", "secret", 0, 0);
  // The click has returned while the token request is still unanswered...
  QVERIFY(messages_.empty());
  // The button stays disabled while the check is running.
  QVERIFY(!Find<QPushButton>("addPushButton", desktop_->window()->add_window())->isEnabled());
  // ...and the event loop goes on turning meanwhile.
  bool turned = false;
  // A zero-delay timer fires only when the event loop runs, so its flag proves the GUI thread is
  // not blocked on the token request.
  QTimer::singleShot(0, [&turned] { turned = true; });
  QTRY_VERIFY(turned);
  QVERIFY(messages_.empty());
  // The made-up token does not open the gateway: the check fails with its message.
  QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), std::size_t{1}, 20000);
  QCOMPARE(messages_[0].title, std::string("登录失败"));
  // The button comes back once the worker's outcome reaches the window, after the message.
  QTRY_VERIFY(Find<QPushButton>("addPushButton", desktop_->window()->add_window())->isEnabled());
}

void DesktopTest::PlaceholdersClearOnFocusAndComeBack() {
  StartDesktop();
  desktop_->window()->OpenAddWindow();
  auto* appid = Find<QLineEdit>("appIdLineEdit", desktop_->window()->add_window());
  auto* secret = Find<QLineEdit>("secretLineEdit", desktop_->window()->add_window());
  // The colour the placeholder is drawn in.
  const QColor grey(96, 96, 96);
  QCOMPARE(appid->text(), QString("AppID"));
  QCOMPARE(appid->palette().color(QPalette::Text), grey);
  // The events are sent straight to the boxes, so no real focus is needed offscreen.
  QFocusEvent in(QEvent::FocusIn), out(QEvent::FocusOut);
  QApplication::sendEvent(appid, &in);
  QCOMPARE(appid->text(), QString());
  QCOMPARE(appid->palette().color(QPalette::Text), QColor(Qt::black));
  QApplication::sendEvent(appid, &out);
  QCOMPARE(appid->text(), QString("AppID"));
  QCOMPARE(appid->palette().color(QPalette::Text), grey);
  // The secret's placeholder is readable; what is typed there is not shown.
  QCOMPARE(secret->echoMode(), QLineEdit::Normal);
  QApplication::sendEvent(secret, &in);
  QCOMPARE(secret->echoMode(), QLineEdit::Password);
}

void DesktopTest::AccountMenuLogsInAndTakesOffline() {
  platform_->AddApp("4001", "secret");
  StartDesktop();
  auto& host = desktop_->host();
  // Added through the core, so the model is filled by hand to show it.
  QVERIFY(AddThroughTheCore({"4001", "secret", 1, 0}));
  MainWindow* window = desktop_->window();
  auto& model = window->account_model();
  model.Fill();
  QCOMPARE(model.index(0, 3).data().toString(), QString("离线"));

  // No row selected: nothing happens.
  SelectRow("accountTableView", -1);
  MenuItem(window->AccountMenu(), "登录账户")->trigger();
  SelectRow("accountTableView", 0);
  MenuItem(window->AccountMenu(), "登录账户")->trigger();
  // The login goes through the fake platform and may take a while; the row then shows zero
  // received and zero sent.
  QTRY_COMPARE_WITH_TIMEOUT(model.index(0, 3).data().toString(), QString("在线"), 20000);
  QCOMPARE(model.index(0, 4).data().toString(), QString("接收:0  发送:0"));

  MenuItem(window->AccountMenu(), "下线账户")->trigger();
  QTRY_COMPARE_WITH_TIMEOUT(model.index(0, 3).data().toString(), QString("离线"), 20000);
  QCOMPARE(model.index(0, 4).data().toString(), QString());

  // Deleting removes the row and the stored account alike.
  MenuItem(window->AccountMenu(), "删除账户")->trigger();
  QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 0, 20000);
  QCOMPARE(host.accounts().List().size(), std::size_t{0});
}

void DesktopTest::SettingsPageLoadsAndWrites() {
  StartDesktop();
  MainWindow* window = desktop_->window();
  QTest::mouseClick(Find<QPushButton>("settingsPageButton"), Qt::LeftButton);
  // Clicking the page button switches the stack to the settings page.
  QCOMPARE(window->CurrentPage(), int(MainWindow::kSettingsPage));

  // A fresh run directory shows the defaults.
  auto* threshold = Find<QLineEdit>("logThresholdLineEdit");
  QCOMPARE(threshold->text(), QString("500"));
  QVERIFY(Find<QRadioButton>("reloadProtectionOnRadioButton")->isChecked());
  QVERIFY(Find<QRadioButton>("autoLoginOffRadioButton")->isChecked());
  QVERIFY(Find<QRadioButton>("reconnectOffRadioButton")->isChecked());
  QCOMPARE(Find<QLineEdit>("relayAddressLineEdit")->text(), QString());
  QCOMPARE(Find<QComboBox>("relaySchemeComboBox")->currentIndex(), 0);

  // Each control writes its key as it changes.
  const auto settings = Settings();
  // Text with letters in it is stored as typed and raises no message; "0" is refused with a
  // message, and both the box and the key go back to 500.
  threshold->setText("12abc");
  QCOMPARE(settings.Get("日志清理"), std::string("12abc"));
  QVERIFY(messages_.empty());
  threshold->setText("0");
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].text, std::string("不能小于0或为空哦！"));
  QCOMPARE(messages_[0].title, std::string("提示 - 日志清理"));
  QCOMPARE(threshold->text(), QString("500"));
  QCOMPARE(settings.Get("日志清理"), std::string("500"));
  QTest::mouseClick(Find<QRadioButton>("autoLoginOnRadioButton"), Qt::LeftButton);
  QCOMPARE(settings.Get("自动登录"), std::string("开启"));
  QTest::mouseClick(Find<QRadioButton>("reloadProtectionOffRadioButton"), Qt::LeftButton);
  QCOMPARE(settings.Get("插件重载保护"), std::string("关闭"));
  Find<QLineEdit>("relayAddressLineEdit")->setText("ws://127.0.0.1:9/ws/");
  QCOMPARE(settings.Get("webhook"), std::string("ws://127.0.0.1:9/ws/"));
  // The page saves through the setting actions: a text the key does not take is not stored.
  Find<QLineEdit>("relayAddressLineEdit")->setText("127.0.0.1:9");
  QCOMPARE(settings.Get("webhook"), std::string("ws://127.0.0.1:9/ws/"));
  auto* scheme = Find<QComboBox>("relaySchemeComboBox");
  // activated is what a user's choice emits; setCurrentIndex would not emit it.
  scheme->activated(2);
  QCOMPARE(settings.Get("使用WebHook的方案"), std::string("2"));

  // A hand edit shows the next time the page is shown; loading writes nothing.
  settings.Set("掉线重启", "开启");
  settings.Set("日志清理", "42");
  settings.Set("自动登录", "随便");  // neither value: shown as on
  window->SelectPage(MainWindow::kLogPage);
  window->SelectPage(MainWindow::kSettingsPage);
  QCOMPARE(threshold->text(), QString("42"));
  QVERIFY(Find<QRadioButton>("reconnectOnRadioButton")->isChecked());
  QVERIFY(Find<QRadioButton>("autoLoginOnRadioButton")->isChecked());
  QCOMPARE(settings.Get("自动登录"), std::string("随便"));
  // Still only the message from "0": reloading the page raised none.
  QCOMPARE(messages_.size(), std::size_t{1});
}

void DesktopTest::LogListKeepsOrderColoursAndThreshold() {
  StartDesktop();
  auto& log = desktop_->host().run_log();
  auto& model = desktop_->log_model();
  // Threshold 3 with four rows already there means the next line clears the list first.
  Settings().Set("日志清理", "3");
  log.Clear();  // four announcements: rows 1 to 4, the most the threshold allows
  QCOMPARE(model.rowCount(), 4);
  QCOMPARE(model.Cell(3, ruda::ui::LogModel::kId), QString("4"));

  // From another thread: queued, in order; the first clears the list.
  std::thread worker([&log] {
    log.Log({.event = "插件",
             .content = "one",
             .colour = ruda::log::kGreen,
             .receiver = "g1",
             .nickname = "n",
             .sender = "u1"});
    log.Log({.event = "插件",
             .content = "two",
             .colour = ruda::log::kBlue,
             .receiver = "g2",
             .nickname = "n",
             .sender = "u2"});
  });
  worker.join();
  // The ids start again at 1 after the list was cleared.
  QTRY_COMPARE(model.rowCount(), 2);
  QCOMPARE(model.Cell(0, ruda::ui::LogModel::kId), QString("1"));
  QCOMPARE(model.Cell(0, ruda::ui::LogModel::kContent), QString("one"));
  QCOMPARE(model.Cell(1, ruda::ui::LogModel::kContent), QString("two"));
  QCOMPARE(model.Cell(1, ruda::ui::LogModel::kReceiver), QString("g2"));
  QCOMPARE(model.Cell(1, ruda::ui::LogModel::kSender), QString("u2"));
  // kGreen shows as (0,128,0) and kBlue as (0,0,255), on a white background.
  QCOMPARE(model.index(0, 5).data(Qt::ForegroundRole).value<QColor>(), QColor(0, 128, 0));
  QCOMPARE(model.index(1, 2).data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 255));
  QCOMPARE(model.index(1, 2).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 255));

  // From this thread: at once, after what was queued.
  log.Log({.event = "错误",
           .content = "line\r\nbreak",
           .colour = ruda::log::kRed,
           .receiver = "-",
           .nickname = "-",
           .sender = "-"});
  // Logged on the GUI thread, so the row is there without waiting.
  QCOMPARE(model.rowCount(), 3);
  // The line break stays inside the cell.
  QCOMPARE(model.Cell(2, ruda::ui::LogModel::kContent), QString("line\r\nbreak"));
  QCOMPARE(model.index(2, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));

  // A threshold change applies with the next line.
  Settings().Set("日志清理", "2");
  // Threshold 2 with three rows: the list is cleared and this line is the only one left.
  log.Log({.event = "x", .content = "four"});
  QCOMPARE(model.rowCount(), 1);
  QCOMPARE(model.Cell(0, ruda::ui::LogModel::kContent), QString("four"));
}

void DesktopTest::LogMenuCopiesAndShowsTheSelectedLine() {
  StartDesktop();
  MainWindow* window = desktop_->window();
  desktop_->host().run_log().Log({.event = "群聊消息",
                                  .content = "你好",
                                  .receiver = "group1",
                                  .nickname = "nick",
                                  .sender = "user1"});
  // The new line is the last row, after the start-up lines.
  const int last = desktop_->log_model().rowCount() - 1;
  QMenu* menu = window->LogMenu();

  // A known text in the clipboard shows that a copy with no selection leaves it alone.
  QGuiApplication::clipboard()->setText("before");
  SelectRow("logTableView", -1);
  MenuItem(menu, "复制消息内容")->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));

  SelectRow("logTableView", last);
  MenuItem(menu, "复制消息内容")->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QString("你好"));
  MenuItem(menu, "复制接收者ID")->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QString("group1"));
  MenuItem(menu, "复制发送者ID")->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QString("user1"));
  // Shows the content in a box titled with the line's event.
  MenuItem(menu, "查看消息内容")->trigger();
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].text, std::string("你好"));
  QCOMPARE(messages_[0].title, std::string("群聊消息"));

  // Debug and write-to-file are in the menu but not shown; their check marks follow the switches.
  QAction* debug = MenuItem(menu, "Debug调试");
  QAction* file = MenuItem(menu, "日志写到文件");
  QVERIFY(debug != nullptr && !debug->isVisible());
  QVERIFY(file != nullptr && !file->isVisible());
  // Each trigger toggles its switch in the run log.
  debug->trigger();
  QVERIFY(desktop_->host().run_log().debug());
  file->trigger();
  QVERIFY(desktop_->host().run_log().file_log());
  // Turning on the log file is announced in a box titled with the action's caption.
  QCOMPARE(messages_.back().title, std::string("日志写到文件"));
  // Preparing the menu sets the check marks from the log's current switches.
  window->PrepareLogMenu();
  QVERIFY(debug->isChecked() && file->isChecked());
  // Toggles the group-message filter off.
  MenuItem(menu, "接收群聊消息")->trigger();
  QVERIFY(!desktop_->host().run_log().filter(ruda::log::Filter::kGroupMessages));
}

void DesktopTest::PluginMenuCaptionFollowsTheRow() {
  fs::create_directories(dir_->path() / "plugin");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so",
                dir_->path() / "plugin" / "probe.so");
  StartDesktop();
  MainWindow* window = desktop_->window();
  auto& actions = desktop_->host().plugins();
  // Added but not enabled, so the row shows 禁用 and a grey name.
  desktop_->plugin_worker().Post(
      [&actions, this] { actions.Add(dir_->path() / "plugin" / "probe.so"); });
  auto& model = window->plugin_model();
  QTRY_COMPARE(model.rowCount(), 1);
  QCOMPARE(model.index(0, 0).data().toString(), QString("禁用"));
  QCOMPARE(model.index(0, 1).data().toString(), QString("probe"));
  QCOMPARE(model.index(0, 1).data(Qt::ForegroundRole).value<QColor>(), QColor(128, 128, 128));

  SelectRow("pluginTableView", -1);
  // With no row selected the item keeps its neutral caption.
  window->PreparePluginMenu();
  QVERIFY(MenuItem(window->PluginMenu(), "启用/禁用插件") != nullptr);
  SelectRow("pluginTableView", 0);
  window->PreparePluginMenu();
  QAction* toggle = MenuItem(window->PluginMenu(), "启用插件");
  QVERIFY(toggle != nullptr);
  toggle->trigger();
  QTRY_COMPARE(model.index(0, 0).data().toString(), QString("启用"));
  // An enabled row's name has no foreground colour set.
  QVERIFY(!model.index(0, 1).data(Qt::ForegroundRole).isValid());
  // Selected again before the menu is prepared, as enabling may have refilled the list.
  SelectRow("pluginTableView", 0);
  window->PreparePluginMenu();
  QVERIFY(MenuItem(window->PluginMenu(), "禁用插件") != nullptr);
}

void DesktopTest::PluginMenuIsolationIsCheckedAndStored() {
  StartWithEnabledProbe();
  MainWindow* window = desktop_->window();
  auto& actions = desktop_->host().plugins();
  const fs::path ini = dir_->path() / "main" / "plugin.ini";

  // Without a row there is nothing to isolate.
  SelectRow("pluginTableView", -1);
  window->PreparePluginMenu();
  QAction* isolate = MenuItem(window->PluginMenu(), "隔离运行");
  // The item is checkable but disabled while no row is selected.
  QVERIFY(isolate != nullptr && isolate->isCheckable() && !isolate->isEnabled());

  SelectRow("pluginTableView", 0);
  window->PreparePluginMenu();
  QVERIFY(isolate->isEnabled() && !isolate->isChecked());
  isolate->trigger();  // checks it, and the plug-in is reloaded isolated
  // The reload happens on the worker; once it is done, plugin.ini holds the choice under the
  // plug-in's section.
  QTRY_VERIFY(actions.List().at(0).isolated);
  QCOMPARE(ruda::support::ReadIniValue(ini, "probe", "isolate", ""), std::string("开启"));
  SelectRow("pluginTableView", 0);  // the reload refilled the list
  window->PreparePluginMenu();
  QVERIFY(isolate->isChecked());

  isolate->trigger();
  QTRY_VERIFY(!actions.List().at(0).isolated);
  QCOMPARE(ruda::support::ReadIniValue(ini, "probe", "isolate", ""), std::string("关闭"));
  SelectRow("pluginTableView", 0);
  window->PreparePluginMenu();
  QVERIFY(!isolate->isChecked());
}

void DesktopTest::CloseQuestionNoKeepsRunning() {
  StartDesktop();
  // The close question is answered no.
  answer_ = false;
  QTest::mouseClick(Find<QPushButton>("closePushButton"), Qt::LeftButton);
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].text, std::string("确定要关闭框架吗？"));
  QCOMPARE(messages_[0].title, std::string("温馨提示"));
  QVERIFY(messages_[0].question);
  QVERIFY(desktop_->window()->isVisible());
  QVERIFY(!desktop_->host().Inspect().closing);
  // No exit was reported.
  QCOMPARE(exit_status_, -1);
}

void DesktopTest::CloseQuestionYesTearsDown() {
  StartWithEnabledProbe();
  // The close question is answered yes.
  answer_ = true;
  QTest::mouseClick(Find<QPushButton>("closePushButton"), Qt::LeftButton);
  // The window is hidden at once; the exit is reported only after the teardown.
  QVERIFY(!desktop_->window()->isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(exit_status_, 0, 20000);
  QVERIFY(desktop_->host().Inspect().closing);
  // The plug-in was disabled on the way out, and its state kept for the next start.
  QVERIFY(desktop_->log_model().rowCount() > 0);
  bool disabled_line = false;
  // Looks for a log line with 已禁用 among all the rows.
  for (int row = 0; row < desktop_->log_model().rowCount(); ++row) {
    disabled_line |=
        desktop_->log_model().Cell(row, ruda::ui::LogModel::kContent).contains("已禁用");
  }
  QVERIFY(disabled_line);
}

void DesktopTest::TrayClickRestoresAndMinimises() {
  StartDesktop();
  MainWindow* window = desktop_->window();
  // Minimised first, so the tray click has something to restore.
  window->showMinimized();
  QTRY_VERIFY(window->isMinimized());
  window->ToggleFromTray();
  QTRY_VERIFY(!window->isMinimized());
  QVERIFY(window->isVisible());
  // A hidden window comes back too ("打开框架" after start-up).
  window->hide();
  window->ToggleFromTray();
  QVERIFY(window->isVisible());
}

void DesktopTest::VersionCheckGatesTheStart_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<bool>("current");
  // The body counts as current only when it holds APP_VERSION = "test1.2" exactly, with that
  // letter case and double quotes, anywhere in the text.
  QTest::newRow("marker inside other text") << "x APP_VERSION = \"test1.2\"; y" << true;
  QTest::newRow("letter case differs") << "app_version = \"test1.2\"" << false;
  QTest::newRow("other quotes") << "APP_VERSION = 'test1.2'" << false;
  QTest::newRow("no answer") << QString() << false;
}

void DesktopTest::VersionCheckGatesTheStart() {
  QFETCH(QString, body);
  QFETCH(bool, current);
  ruda::fake::Reply reply;
  reply.body = body.toStdString();
  // For the null body no reply is set, and the check is sent to a path with no reply.
  if (!body.isNull()) platform_->SetReply("GET", "/version", reply);
  Settings().Set("version", platform_->base_url() + (body.isNull() ? "none" : "version"),
                 "endpoints");
  // The site that is opened when the version is out of date.
  Settings().Set("site", "https://example.org/ruda", "endpoints");
  LaunchDesktop();
  if (current) {
    QTRY_VERIFY(desktop_->started());
    QVERIFY(messages_.empty());
    return;
  }
  // An out-of-date version ends the start with status 0, one message and the site opened, before
  // any window or plugin folder is made.
  QTRY_COMPARE(exit_status_, 0);
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].text, std::string("版本需要更新!"));
  QTRY_COMPARE(opened_.size(), std::size_t{1});
  QCOMPARE(opened_[0], std::string("https://example.org/ruda"));
  QVERIFY(desktop_->window() == nullptr);
  QVERIFY(!fs::exists(dir_->path() / "plugin"));
}

void DesktopTest::NoDisplaySuggestsHeadless() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Without these variables the real program finds no display; it is expected to exit with 1 and
  // name --headless in its error.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(QString::fromLatin1(name));
  }
  QProcess ruda;
  ruda.setProcessEnvironment(environment);
  // Runs the built ruda binary as its own process, on this test's run directory.
  ruda.start(QStringLiteral(RUDA_BINARY_DIR "/src/app/ruda"),
             {QStringLiteral("--dir"), QString::fromStdString(dir_->path().string())});
  QVERIFY(ruda.waitForFinished(60000));
  QCOMPARE(ruda.exitStatus(), QProcess::NormalExit);
  QCOMPARE(ruda.exitCode(), 1);
  const QString error = QString::fromUtf8(ruda.readAllStandardError());
  QVERIFY2(error.contains("--headless") && error.contains("display"), qPrintable(error));
}

void DesktopTest::SplashShowsTheStatusTextAlone() {
  LaunchDesktop();
  QWidget* splash = nullptr;
  // The splash is found among the top-level widgets by its object name.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "splash") splash = widget;
  }
  QVERIFY(splash != nullptr);
  QCOMPARE(splash->findChild<QLabel*>("statusLabel")->text(), QString("连通性检测..."));
  QTRY_VERIFY(desktop_->started());
}

void DesktopTest::StoredAccountsShowAsTheyLoad() {
  platform_->AddApp("5001", "s", "一号");
  platform_->AddApp("5002", "s", "二号");
  // Written before the start with the codec from the same settings, so the host can read the store
  // back.
  ruda::accounts::AccountStore store(dir_->path() / "main" / "user.json",
                                     ruda::accounts::SecretCodec::FromSettings(Settings()));
  QCOMPARE(store.Change([](ruda::accounts::StoreEdit& edit) {
    edit.Add({"5001", "s", 1, 0});
    edit.Add({"5002", "s", 1, 0});
  }),
           ruda::accounts::StoreResult::kDone);
  StartDesktop();
  // Loading has ended well within the list's five-second tick: the rows come with the accounts.
  auto& model = desktop_->window()->account_model();
  // The 1000 ms limit is well under the list's five-second tick, so the rows must come from the
  // loading itself.
  QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 2, 1000);
  QCOMPARE(model.index(0, 0).data().toString(), QString("5001"));
  QCOMPARE(model.index(1, 1).data().toString(), QString("二号"));
}

void DesktopTest::SettingsPageShowsWhatTheHostUses() {
  StartDesktop();
  MainWindow* window = desktop_->window();
  const auto settings = Settings();

  // A missing key reads as its default; any stored text other than exactly "关闭", an empty one
  // included, shows as on.
  struct RadioCase {
    const char* key;
    const char* stored;  // nullptr: no such key
    const char* checked;
  };
  // Each case gives the key, the stored text or none, and the radio button expected to be checked.
  const RadioCase radios[] = {
      {"自动登录", nullptr, "autoLoginOffRadioButton"},
      {"自动登录", "", "autoLoginOnRadioButton"},
      {"自动登录", "关闭", "autoLoginOffRadioButton"},
      {"掉线重启", "", "reconnectOnRadioButton"},
      {"插件重载保护", nullptr, "reloadProtectionOnRadioButton"},
      {"插件重载保护", "", "reloadProtectionOnRadioButton"},
      {"插件重载保护", "关闭", "reloadProtectionOffRadioButton"},
  };
  const fs::path file = dir_->path() / "main" / "setting.ini";
  for (const RadioCase& radio : radios) {
    // A new file (a new inode) for each case, holding the case's key or not.
    const fs::path next = file.string() + ".new";
    std::ofstream(next, std::ios::binary)
        << "[setting]\n"
        << (radio.stored == nullptr ? std::string() : std::string(radio.key) + "=" + radio.stored)
        << "\n";
    fs::rename(next, file);
    // Switching away and back makes the page load the file again.
    window->SelectPage(MainWindow::kLogPage);
    window->SelectPage(MainWindow::kSettingsPage);
    QVERIFY2(
        Find<QRadioButton>(radio.checked)->isChecked(),
        qPrintable(QString::fromUtf8(radio.key) + " = " + (radio.stored ? radio.stored : "-")));
  }

  // The relay combo shows the scheme the logins take from the same value.
  struct SchemeCase {
    const char* stored;
    int item;
  };
  // The stored text and the item expected: "1" gives 1, out-of-range "7" and "-2" give 3, "abc"
  // gives 0, and "2x" gives 2.
  const SchemeCase schemes[] = {{"1", 1}, {"7", 3}, {"-2", 3}, {"abc", 0}, {"2x", 2}};
  auto* combo = Find<QComboBox>("relaySchemeComboBox");
  auto* page = Find<ruda::ui::SettingsPage>("settingsPage");
  for (const SchemeCase& scheme : schemes) {
    settings.Set("使用WebHook的方案", scheme.stored);
    // Loads only the scheme, with no page switch.
    page->LoadRelayScheme();
    QCOMPARE(combo->currentIndex(), scheme.item);
    // The combo and the logins must read the same value the same way.
    QCOMPARE(static_cast<int>(ruda::gateway::CurrentRelayScheme(settings)), scheme.item);
  }
  QVERIFY(messages_.empty());
}

void DesktopTest::AiGroupsAreBuiltAndStoreNothing() {
  StartDesktop();
  desktop_->window()->SelectPage(MainWindow::kSettingsPage);
  const fs::path file = dir_->path() / "main" / "setting.ini";
  const std::string before = ReadFile(file);
  // Each AI box takes what is typed.
  for (const char* name : {"aiAddressLineEdit", "aiTokensLineEdit", "aiTextModelLineEdit",
                           "aiImageModelLineEdit", "aiVoiceModelLineEdit"}) {
    auto* edit = Find<QLineEdit>(name);
    QVERIFY2(edit != nullptr, name);
    QTest::keyClicks(edit, "typed");
    QCOMPARE(edit->text(), QString("typed"));
  }
  QCOMPARE(Find<QLineEdit>("aiTokensLineEdit")->echoMode(), QLineEdit::Password);
  // The apply button stays disabled; setting.ini is unchanged and config.ini is never made.
  QVERIFY(!Find<QPushButton>("aiApplyPushButton")->isEnabled());
  QCOMPARE(ReadFile(file), before);
  QVERIFY(!fs::exists(dir_->path() / "main" / "config.ini"));
  // Loading the page neither fills nor clears them.
  desktop_->window()->SelectPage(MainWindow::kLogPage);
  desktop_->window()->SelectPage(MainWindow::kSettingsPage);
  QCOMPARE(Find<QLineEdit>("aiAddressLineEdit")->text(), QString("typed"));
}

void DesktopTest::ConfirmedCloseEndsTheQrTool() {
  // A tool that waits like one whose code nobody scans, with a child of its own.
  const fs::path tool = dir_->path() / "qbot_qr_auth";
  // The script starts a 60-second sleep in the background and writes its pid to a temporary file,
  // then renames it, so the pid file only appears complete. It then waits.
  std::ofstream(tool) << "#!/bin/sh\nsleep 60 &\necho $! > qr_child.pid.tmp\n"
                         "mv qr_child.pid.tmp qr_child.pid\nwait\n";
  // Makes the script executable by its owner.
  fs::permissions(tool, fs::perms::owner_all);
  StartDesktop();
  // The menu item starts the tool from the run directory; the pid file shows it has run.
  MenuItem(desktop_->window()->AccountMenu(), "龙虾码")->trigger();
  const fs::path pid_file = dir_->path() / "qr_child.pid";
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(pid_file), 20000);
  // The pid of the tool's background child.
  const pid_t child = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  QVERIFY(!ProcessGone(child));

  answer_ = true;
  QTest::mouseClick(Find<QPushButton>("closePushButton"), Qt::LeftButton);
  // The tool's own limit is far away: the close goes on without it.
  QTRY_COMPARE_WITH_TIMEOUT(exit_status_, 0, 15000);
  // The tool's child ends with it.
  QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(child), 5000);
  QVERIFY(desktop_->window()->account_model().rowCount() == 0);
  // If the child is still alive after a failure, it is killed so the test leaves no process
  // behind.
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
}

void DesktopTest::SecondDesktopLeavesARunningHostsDirectoryAlone() {
  StartWithEnabledProbe();
  // The running plug-in has its working copy in temp_plugin.
  QVERIFY(!fs::is_empty(dir_->path() / "temp_plugin"));  // the running plug-in's working copy
  // The run directory as it is before the second desktop starts.
  const auto before = TreeOf(dir_->path());

  std::vector<OperatorMessage> messages;
  int status = -1;
  {
    // Scoped, so the second desktop is destroyed before the directory is compared.
    Desktop second(dir_->path());
    second.operator_port().SetAnswerer([&messages](const OperatorMessage& message) {
      messages.push_back(message);
      return false;
    });
    second.Start([&status](int exit_status) { status = exit_status; }, false);
    // The second desktop exits with 1 and never makes a window.
    QTRY_COMPARE_WITH_TIMEOUT(status, 1, 20000);
    QVERIFY(second.window() == nullptr);
  }
  QCOMPARE(messages.size(), std::size_t{1});
  QVERIFY2(messages[0].text.find("another ruda host is already running on") != std::string::npos,
           messages[0].text.c_str());
  // No entry in the run directory was added, removed, resized or rewritten.
  QVERIFY(TreeOf(dir_->path()) == before);
  // The first one runs on, its plug-in enabled.
  QCOMPARE(desktop_->window()->plugin_model().index(0, 0).data().toString(), QString("启用"));
}

void DesktopTest::AStuckPluginRowTurnsRedAndKeepsTheSelection() {
  // Two enabled rows; the model reads them through the lambda, with no desktop involved.
  std::vector<ruda::plugins::ListRow> rows(2);
  rows[0].state = rows[1].state = ruda::plugins::RowState::kEnabled;
  rows[0].name = rows[0].section = "first";
  rows[1].name = rows[1].section = "hung";
  ruda::ui::PluginModel model([&rows] { return rows; });
  model.Refresh();
  int resets = 0;
  int changed_row = -1;
  // Counts resets and records the first row of each data change.
  connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  connect(&model, &QAbstractItemModel::dataChanged,
          [&](const QModelIndex& from, const QModelIndex&) { changed_row = from.row(); });
  rows[1].stuck = true;
  rows[1].stuck_after_s = 30;
  rows[1].queued = 32;
  rows[1].dropped = 7;
  // With the same number of rows, only the row that changed is reported, without a reset.
  model.RefreshDelivery();
  QCOMPARE(resets, 0);
  QCOMPARE(changed_row, 1);
  QCOMPARE(model.index(1, 0).data().toString(), QString("卡住"));
  QCOMPARE(model.index(1, 0).data(Qt::ToolTipRole).toString(),
           QString("事件处理超过30秒未返回（排队 32 个，已丢弃 7 个）"));
  QCOMPARE(model.index(1, 1).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  QCOMPARE(model.index(0, 0).data().toString(), QString("启用"));
  // A row that went away is a change of the list: the whole is read again.
  rows.pop_back();
  // One row fewer than the model holds, so the whole list is read again and the model resets.
  model.RefreshDelivery();
  QCOMPARE(resets, 1);
  QCOMPARE(model.rowCount(), 1);
}

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
