/*
 * Builds the desktop windows over the core host: a frameless, rounded, draggable window base, the
 * settings page, the add-account window, the main window with its account, log and plug-in lists,
 * their menus and the tray icon, and the splash shown while closing. The widgets read and write
 * only through the host, its actions and its settings. Slow work is posted to the account or
 * plug-in worker: adding, removing, taking offline, QR scanning, plug-in commands and the
 * teardown. Results come back through queued invokeMethod calls on a model, the operator port or
 * the window. The shared state is the context's atomic closing flag, which worker jobs also read,
 * and the two models that a five-second timer refreshes. Closing runs in a fixed order: ask, set
 * the flag, stop the timer, hide, show the splash, post the teardown, and emit Closed only when
 * both the teardown and the splash's one-second timer have reported.
 */
#include "ui/qt/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "accounts/account_actions.h"
#include "accounts/qr.h"
#include "gateway/relay.h"
#include "shell/host.h"
#include "shell/setting_actions.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/strings.h"

namespace ruda::ui {
namespace {

// Passes the explicit length, so the view need not end in a NUL and no bytes past its size are
// read.
QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The reverse conversion: the QString's UTF-8 bytes as a std::string, used for every value handed
// to the core.
std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }

// The page saves as every front end does, through the setting actions; a value they refuse stays
// unsaved, as a failed write does.
void SaveSetting(const shell::Host& host, support::SettingId id, std::string_view value) {
  // Each call builds its own SettingActions over the host's one settings object, so no state is
  // kept between saves; the returned result is not looked at here.
  shell::SettingActions(host.settings()).Set(id, value);
}

// Placeholder texts of the add-account window: shown as the box's own text, in grey.
constexpr const char* kAppIdPlaceholder = "AppID";
constexpr const char* kSecretPlaceholder = "密钥";
constexpr const char* kTokenPlaceholder = "令牌";
// The grey that ShowPlaceholder uses while a box holds its placeholder text; typed text is drawn
// in black.
const QColor kPlaceholderColour(96, 96, 96);

// The question RequestClose asks; a "no" leaves the framework running untouched.
constexpr const char* kCloseQuestion = "确定要关闭框架吗？";
constexpr const char* kCloseTitle = "温馨提示";
// Shown by ThresholdChanged when the typed text does not start with a number above zero.
constexpr const char* kThresholdMessage = "不能小于0或为空哦！";
constexpr const char* kThresholdTitle = "提示 - 日志清理";
// Shown by Load when the stored threshold is empty, and written back by ThresholdChanged after a
// refused value.
constexpr const char* kDefaultThreshold = "500";
// The interval of the main window's timer, which refreshes the account columns and the plug-in
// delivery state every 5000 ms.
constexpr int kRefreshMs = 5000;

// Every list is read-only, selects one whole row at a time and opens a custom context menu. The
// widths apply to columns in order, and a width of 0 hides that column: the account list's {100,
// 100, 80, 80, 330, 0} hides column 5, the bot number.
QTableView* MakeList(const char* object_name, QAbstractItemModel* model,
                     std::initializer_list<int> widths, QWidget* parent) {
  auto* view = new QTableView(parent);
  view->setObjectName(QString::fromUtf8(object_name));
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->verticalHeader()->setVisible(false);
  view->verticalHeader()->setDefaultSectionSize(22);
  view->setShowGrid(false);
  view->setWordWrap(false);
  view->horizontalHeader()->setHighlightSections(false);
  view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  int column = 0;
  for (int width : widths) {
    if (width == 0) {
      view->setColumnHidden(column, true);
    } else {
      view->setColumnWidth(column, width);
    }
    ++column;
  }
  // The last section takes the width the fixed ones leave, so the listed widths need not add up to
  // the view's width.
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

// The receiver is the connection's context, so the entry stops acting once the receiver is
// destroyed. The action is returned so that callers can make it checkable, hide it or name it.
QAction* AddItem(QMenu* menu, const char* caption, QObject* receiver,
                 std::function<void()> action) {
  QAction* item = menu->addAction(QString::fromUtf8(caption));
  // The lambda ignores triggered's checked argument, so the stored action takes none and reads any
  // check state from the QAction itself.
  QObject::connect(item, &QAction::triggered, receiver, [action = std::move(action)] { action(); });
  return item;
}

// A flat button of a window's own title row.
QPushButton* WindowButton(QWidget* window, const char* text, const char* name, QSize size) {
  // Stands in for the title-bar buttons that a frameless RoundedWindow does not have.
  auto* button = new QPushButton(QString::fromUtf8(text), window);
  button->setObjectName(QString::fromUtf8(name));
  button->setFlat(true);
  button->setFixedSize(size);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The caption on the left, the window's own buttons on the right.
QHBoxLayout* TitleRow(QWidget* window, const char* caption, const char* style,
                      std::initializer_list<QPushButton*> buttons) {
  // The layout is returned without a parent; the caller's addLayout takes ownership of it.
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(QString::fromUtf8(caption), window);
  label->setStyleSheet(QString::fromUtf8(style));
  row->addWidget(label);
  row->addStretch();
  for (QPushButton* button : buttons) row->addWidget(button);
  return row;
}

// A failed action's message in a box: a refusal of the operator's input as information, anything
// else as an error. Nothing for a failure that has been shown already (no text).
void ShowFailure(QtOperator& operator_port, const shell::ActionResult& result) {
  // A success, or a failure whose text is empty, returns without showing a box.
  if (result || result.text.empty()) return;
  // Invalid, exists and not-found are treated as refusals of the operator's input and get the
  // information icon; every other failure kind gets the error icon.
  const bool input = result.kind == shell::FailureKind::kInvalid ||
                     result.kind == shell::FailureKind::kExists ||
                     result.kind == shell::FailureKind::kNotFound;
  operator_port.Inform(result.text, result.title,
                       input ? shell::Icon::kInformation : shell::Icon::kError);
}

}  // namespace

// Uses the primary screen's available area, so task bars are left out. With no primary screen the
// window stays where it is. The window's size must already be fixed; each constructor here calls
// this after setFixedSize.
void CentreVertically(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // Example: area 1920×1040 at (0,0) and window 840×592 give x = (1920 − 840) / 2 = 540 and y =
  // 520 − 296 = 224.
  window->move(area.x() + (area.width() - window->width()) / 2,
               area.y() + area.height() / 2 - window->height() / 2);
}

// Draws the program icon at run time rather than loading a file: a blue rounded square with a bold
// white letter on a transparent, premultiplied ARGB image, so the corners outside the square stay
// see-through.
QImage ProgramImage() {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2D, 0x6C, 0xDF));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(40);
  painter.setFont(font);
  // The text box is 62 pixels high inside the 64-pixel image, so the centred letter sits one pixel
  // above the true centre.
  painter.drawText(QRect(0, 0, 64, 62), Qt::AlignCenter, QStringLiteral("R"));
  // Painting is ended before the image is returned by value.
  painter.end();
  return image;
}

// ProgramImage wrapped for window and tray use; MainWindow sets it as the window icon, which
// BuildTray and OpenAddWindow then reuse.
QIcon ProgramIcon() { return QIcon(QPixmap::fromImage(ProgramImage())); }

// ---- rounded window ----

RoundedWindow::RoundedWindow(int radius, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), radius_(radius) {
  // With no frame and a translucent background, only what paintEvent draws is opaque, so the area
  // outside the rounded corners shows what lies behind the window.
  setAttribute(Qt::WA_TranslucentBackground);
}

// Fills with the palette's window brush and a one-pixel border. The rectangle is pulled in by half
// a pixel so the antialiased pen falls fully inside the widget and is not cut off at its edge.
void RoundedWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(0xD0, 0xD6, 0xDE));
  painter.setBrush(palette().window());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

// A frameless window has no title bar to drag by, so a left press that reaches the window starts a
// drag. The stored offset keeps the grabbed point under the cursor while moving.
void RoundedWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    dragging_ = true;
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  // The base class still gets the press after the drag state is recorded.
  QWidget::mousePressEvent(event);
}

// Moves only while the left button stays down; the first move seen without it ends the drag.
void RoundedWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - drag_offset_);
  } else {
    dragging_ = false;
  }
  QWidget::mouseMoveEvent(event);
}

// ---- settings page ----

SettingsPage::SettingsPage(const DesktopContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      pairs_{{support::SettingId::kReloadProtection},
             {support::SettingId::kAutoLogin},
             {support::SettingId::kRelogin}} {
  // Lays out the grid: the three on/off groups at (0,0), (0,1) and (1,0), log cleanup at (1,1),
  // relay choice and custom relay on row 2, and the AI groups on rows 3 and 4. Row 5 takes the
  // spare height. No stored value is read here; Load fills the controls each time the page is
  // selected.
  setObjectName(QStringLiteral("settingsPage"));
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setHorizontalSpacing(14);
  layout->setVerticalSpacing(12);

  // These arrays run parallel to pairs_: index i gives the caption and the object-name prefix for
  // the key set in the initialiser list.
  static const char* const kCaptions[3] = {"插件重载保护", "自动登录", "掉线重登"};
  static const char* const kNames[3] = {"reloadProtection", "autoLogin", "reconnect"};
  for (int i = 0; i < 3; ++i) {
    auto* group = new QGroupBox(QString::fromUtf8(kCaptions[i]), this);
    auto* row = new QHBoxLayout(group);
    RadioPair& pair = pairs_[i];
    pair.on = new QRadioButton(QStringLiteral("开启本项"), group);
    pair.off = new QRadioButton(QStringLiteral("关闭本项"), group);
    pair.on->setObjectName(QString::fromUtf8(kNames[i]) + QStringLiteral("OnRadioButton"));
    pair.off->setObjectName(QString::fromUtf8(kNames[i]) + QStringLiteral("OffRadioButton"));
    row->addWidget(pair.on);
    row->addWidget(pair.off);
    row->addStretch();
    // The key is copied into each lambda, so the slots never refer back into pairs_.
    const support::SettingId key = pair.key;
    // Saving on clicked rather than toggled means Load's setChecked calls do not write the values
    // straight back, since clicked comes only from the operator.
    connect(pair.on, &QRadioButton::clicked, this,
            [this, key] { SaveSetting(context_.host, key, support::kSwitchOn); });
    connect(pair.off, &QRadioButton::clicked, this,
            [this, key] { SaveSetting(context_.host, key, support::kSwitchOff); });
    // i / 2 and i % 2 place i = 0, 1, 2 at (0,0), (0,1) and (1,0), leaving (1,1) for the cleanup
    // group.
    layout->addWidget(group, i / 2, i % 2);
  }

  auto* cleanup = new QGroupBox(QStringLiteral("日志清理"), this);
  auto* cleanup_row = new QHBoxLayout(cleanup);
  threshold_ = new QLineEdit(QString::fromUtf8(kDefaultThreshold), cleanup);
  threshold_->setObjectName(QStringLiteral("logThresholdLineEdit"));
  threshold_->setFixedWidth(70);
  threshold_->setAlignment(Qt::AlignCenter);
  cleanup_row->addWidget(new QLabel(QStringLiteral("超过"), cleanup));
  cleanup_row->addWidget(threshold_);
  cleanup_row->addWidget(new QLabel(QStringLiteral("条时清空运行日志"), cleanup));
  cleanup_row->addStretch();
  // textChanged validates and saves on every keystroke, with no wait for editing to finish.
  connect(threshold_, &QLineEdit::textChanged, this, &SettingsPage::ThresholdChanged);
  layout->addWidget(cleanup, 1, 1);

  auto* relay = new QGroupBox(QStringLiteral("已知云WebHook选择"), this);
  auto* relay_row = new QHBoxLayout(relay);
  relay_scheme_ = new QComboBox(relay);
  relay_scheme_->setObjectName(QStringLiteral("relaySchemeComboBox"));
  // Items are added in the relay module's order, and the chosen index is what gets saved, so this
  // order must match what CurrentRelayScheme reads back.
  for (const std::string& name : gateway::RelaySchemeNames(context_.host.settings())) {
    relay_scheme_->addItem(ToQ(name));
  }
  relay_row->addWidget(relay_scheme_, 1);
  // activated fires only on the operator's choice, so LoadRelayScheme's setCurrentIndex does not
  // save anything.
  connect(relay_scheme_, &QComboBox::activated, this, [this](int index) {
    SaveSetting(context_.host, support::SettingId::kRelayScheme, std::to_string(index));
  });
  layout->addWidget(relay, 2, 0);

  auto* custom = new QGroupBox(QStringLiteral("自定义wh，请使用main/webhook的"), this);
  auto* custom_row = new QHBoxLayout(custom);
  relay_address_ = new QLineEdit(custom);
  relay_address_->setObjectName(QStringLiteral("relayAddressLineEdit"));
  relay_address_->setPlaceholderText(QStringLiteral("ws://127.0.0.1:8000/ws/"));
  auto* verify = new QPushButton(QStringLiteral("验证"), custom);
  verify->setObjectName(QStringLiteral("verifyRelayPushButton"));
  custom_row->addWidget(relay_address_, 1);
  custom_row->addWidget(verify);
  // Without the loading_ guard, Load's setText would save the same text straight back.
  connect(relay_address_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!loading_) SaveSetting(context_.host, support::SettingId::kCustomRelay, ToStd(text));
  });
  layout->addWidget(custom, 2, 1);
  // The AI groups take rows 3 and 4, under the relay row.
  BuildAiGroups(layout, 3);
  layout->setRowStretch(5, 1);
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);
}

void SettingsPage::BuildAiGroups(QGridLayout* layout, int row) {
  // The AI service's controls are laid out for a later version: nothing typed here is stored or
  // read, which the boxes say, and the button has no action yet.
  struct Box {
    const char* name;
    bool secret;
  };
  struct Group {
    const char* caption;
    std::vector<Box> boxes;
    bool button;
    int row, column, span;
  };
  // The first two groups share the given row in columns 0 and 1; the third spans both columns on
  // the next row, with three boxes and the disabled button.
  const Group groups[] = {
      {"自定义AI接口地址", {{"aiAddressLineEdit", false}}, false, row, 0, 1},
      {"自定义AI的Tokens", {{"aiTokensLineEdit", true}}, false, row, 1, 1},
      {"自定义模型ID(文/图/语)",
       {{"aiTextModelLineEdit", false},
        {"aiImageModelLineEdit", false},
        {"aiVoiceModelLineEdit", false}},
       true,
       row + 1,
       0,
       2},
  };
  for (const Group& group : groups) {
    auto* box = new QGroupBox(QString::fromUtf8(group.caption), this);
    auto* box_row = new QHBoxLayout(box);
    for (const Box& entry : group.boxes) {
      auto* edit = new QLineEdit(box);
      edit->setObjectName(QString::fromUtf8(entry.name));
      edit->setPlaceholderText(QStringLiteral("暂未启用，不会保存"));
      // Tokens are typed without being shown, as the secret box of the add-account window is.
      if (entry.secret) edit->setEchoMode(QLineEdit::Password);
      box_row->addWidget(edit, 1);
    }
    if (group.button) {
      auto* button = new QPushButton(QStringLiteral("应用"), box);
      button->setObjectName(QStringLiteral("aiApplyPushButton"));
      button->setEnabled(false);
      box_row->addWidget(button);
    }
    layout->addWidget(box, group.row, group.column, 1, group.span);
  }
}

// Called by SelectPage whenever the settings page is shown, so the controls reflect values that
// other front ends may have changed.
void SettingsPage::Load() {
  const support::Settings& settings = context_.host.settings();
  loading_ = true;
  {
    // The blocker keeps ThresholdChanged from running here, so a stored value it would refuse is
    // shown as it stands, without a message box or a rewrite.
    const QSignalBlocker block(threshold_);
    std::string threshold = settings.Get(support::SettingId::kLogCleanup);
    threshold_->setText(ToQ(threshold.empty() ? kDefaultThreshold : threshold));
  }
  // A missing key reads as its default; any stored text but exactly "关闭" (an empty one too)
  // shows as on.
  for (RadioPair& pair : pairs_) {
    (settings.Get(pair.key) == support::kSwitchOff ? pair.off : pair.on)->setChecked(true);
  }
  // This setText does emit textChanged; the loading_ flag, not a blocker, is what stops the save.
  relay_address_->setText(ToQ(settings.Get(support::SettingId::kCustomRelay)));
  loading_ = false;
}

// MainWindow's constructor calls this; Load does not, so opening the page again does not re-read
// the relay choice.
void SettingsPage::LoadRelayScheme() {
  // The scheme the logins use: a value past the last item selects the last relay there too.
  relay_scheme_->setCurrentIndex(
      static_cast<int>(gateway::CurrentRelayScheme(context_.host.settings())));
}

// Whatever the typed text's leading number is read as, a value above zero saves the whole text as
// typed. Anything else informs the operator and resets the box.
void SettingsPage::ThresholdChanged(const QString& text) {
  if (support::LeadingInteger(ToStd(text)) > 0) {
    SaveSetting(context_.host, support::SettingId::kLogCleanup, ToStd(text));
    return;
  }
  context_.operator_port.Inform(kThresholdMessage, kThresholdTitle, shell::Icon::kInformation);
  // That setText runs this method once more with "500"; it passes the check, so the chain stops
  // after one step.
  threshold_->setText(QString::fromUtf8(kDefaultThreshold));  // a change too: writes "500"
}

// ---- add-account window ----

AddAccountWindow::AddAccountWindow(const DesktopContext& context, QWidget* parent)
    : RoundedWindow(12, parent), context_(context) {
  // WA_DeleteOnClose makes close() destroy the window. This is why Add's posted job holds a
  // QPointer and checks it before touching the window.
  setObjectName(QStringLiteral("addAccountWindow"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString());
  setFixedSize(271, 151);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 12);
  layout->setSpacing(6);

  QPushButton* close = WindowButton(this, "✕", "closePushButton", QSize(22, 22));
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  layout->addLayout(TitleRow(this, "添加账号", "font-weight: bold; color: #2d6cdf;", {close}));

  // Each box starts with its placeholder as real text. The placeholder is also kept in a dynamic
  // property for eventFilter to compare against, and the window filters each box's events.
  auto make_edit = [this](const char* name, const char* placeholder) {
    auto* edit = new QLineEdit(QString::fromUtf8(placeholder), this);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setProperty("placeholder", QString::fromUtf8(placeholder));
    edit->installEventFilter(this);
    ShowPlaceholder(edit, true);
    return edit;
  };
  appid_ = make_edit("appIdLineEdit", kAppIdPlaceholder);
  secret_ = make_edit("secretLineEdit", kSecretPlaceholder);
  // Kept for the form's shape; the add does not use it.
  token_ = make_edit("tokenLineEdit", kTokenPlaceholder);
  // The token box is built and filtered like the others but never shown.
  token_->setVisible(false);
  layout->addWidget(appid_);
  layout->addWidget(secret_);

  auto* row = new QHBoxLayout;
  domain_ = new QComboBox(this);
  domain_->setObjectName(QStringLiteral("domainComboBox"));
  domain_->addItems({QStringLiteral("私域"), QStringLiteral("公域")});
  domain_->setPlaceholderText(QStringLiteral("选择类型"));
  // Index -1 leaves nothing chosen, so the grey placeholder shows, and Add sends -1 if the
  // operator never picks.
  domain_->setCurrentIndex(-1);
  kind_ = new QComboBox(this);
  kind_->setObjectName(QStringLiteral("kindComboBox"));
  kind_->addItems({QStringLiteral("WebSocket"), QStringLiteral("WebHook")});
  kind_->setPlaceholderText(QStringLiteral("选择类型"));
  kind_->setCurrentIndex(-1);
  auto* add = new QPushButton(QStringLiteral("Add"), this);
  add->setObjectName(QStringLiteral("addPushButton"));
  add->setDefault(true);
  row->addWidget(domain_, 1);
  row->addWidget(kind_, 1);
  row->addWidget(add);
  layout->addLayout(row);

  // Each change is written at once to config.ini under "Robot", before any add is made.
  connect(appid_, &QLineEdit::textChanged, this,
          [this](const QString& text) { Remember("AppID", text); });
  // The chosen index is stored as its decimal text; connected after setCurrentIndex(-1), so
  // building the window stores nothing.
  connect(domain_, &QComboBox::currentIndexChanged, this,
          [this](int index) { Remember("类型", QString::number(index)); });
  connect(kind_, &QComboBox::currentIndexChanged, this,
          [this](int index) { Remember("连接方式", QString::number(index)); });
  connect(add, &QPushButton::clicked, this, &AddAccountWindow::Add);

  // Centred only after setFixedSize has given the window its final size.
  CentreVertically(this);
  // The account actions are told each time such a window is built.
  context_.host.accounts().AddWindowOpened();
}

// The secret box switches echo mode with its state, so its placeholder is readable while typed
// text is masked.
void AddAccountWindow::ShowPlaceholder(QLineEdit* edit, bool placeholder) {
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Text, placeholder ? kPlaceholderColour : QColor(Qt::black));
  edit->setPalette(palette);
  // A typed secret is not shown in the clear; the placeholder is.
  if (edit == secret_) edit->setEchoMode(placeholder ? QLineEdit::Normal : QLineEdit::Password);
}

// Focus in on a box showing exactly its placeholder empties it; focus out of an empty box puts the
// placeholder back. Typed text equal to the placeholder counts as the placeholder: type "AppID",
// leave, come back, and the box is cleared.
bool AddAccountWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit != nullptr && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    const QString placeholder = edit->property("placeholder").toString();
    if (event->type() == QEvent::FocusIn && edit->text() == placeholder) {
      edit->clear();
      ShowPlaceholder(edit, false);
    } else if (event->type() == QEvent::FocusOut && edit->text().isEmpty()) {
      edit->setText(placeholder);
      ShowPlaceholder(edit, true);
    }
  }
  // The event is always passed on, never consumed, so the box still gets its focus handling.
  return RoundedWindow::eventFilter(watched, event);
}

// Each call opens a separate Settings on main/config.ini rather than the host's settings object.
void AddAccountWindow::Remember(const char* key, const QString& value) {
  support::Settings(context_.host.paths().main / "config.ini").Set(key, ToStd(value), "Robot");
}

// Reads the form, disables Add, and posts the core's add to the account worker; the outcome is
// queued back to re-enable the button and, on success, to signal and close.
void AddAccountWindow::Add() {
  accounts::NewAccount account;
  // A box that still shows its placeholder counts as empty for the AppID; the secret is taken as
  // it stands.
  if (appid_->text() != QString::fromUtf8(kAppIdPlaceholder)) account.appid = ToStd(appid_->text());
  account.secret = ToStd(secret_->text());
  // -1 when no domain or kind was chosen; the core's Add judges that value.
  account.domain = domain_->currentIndex();
  account.kind = kind_->currentIndex();
  // Found by object name because the constructor kept no member for it; it is a child of this
  // window and lives as long as the window does.
  auto* add = findChild<QPushButton*>(QStringLiteral("addPushButton"));
  // Stays disabled until the reply, so a second click cannot post a second add.
  add->setEnabled(false);
  // The QPointer becomes null if the window is deleted before the reply, for instance when the
  // operator closes it.
  QPointer<AddAccountWindow> self(this);
  shell::Host& host = context_.host;
  QtOperator& operator_port = context_.operator_port;
  // The account is captured by value, so edits to the form after the click do not reach the job.
  context_.account_worker.Post([self, &host, &operator_port, account, add] {
    const shell::ActionResult result = host.accounts().Add(account, shell::AddSource::kWindow);
    ShowFailure(operator_port, result);
    const bool added = result.ok();
    // The reply is queued with operator_port as its context, so it runs on that object's thread
    // instead of the worker's.
    QMetaObject::invokeMethod(
        &operator_port,
        [self, add, added] {
          // A deleted window took its Add button with it, so nothing is touched.
          if (self == nullptr) return;
          add->setEnabled(true);
          if (added) {
            // MainWindow connects Added to AccountModel::Fill; close() then deletes the window.
            emit self->Added();
            self->close();
          }
        },
        Qt::QueuedConnection);
  });
}

// ---- main window ----

MainWindow::MainWindow(const DesktopContext& context) : RoundedWindow(10), context_(context) {
  // The size is fixed before CentreVertically, which reads it.
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("ruda"));
  setWindowIcon(ProgramIcon());
  setFixedSize(840, 592);
  CentreVertically(this);

  shell::Host& host = context_.host;
  // Both models reach the core through these lambdas, so each Fill or Refresh asks the host for a
  // fresh list.
  account_model_ = new AccountModel([&host] { return host.accounts().List(); }, this);
  plugin_model_ = new PluginModel([&host] { return host.plugins().List(); }, this);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The left column: product, the four page buttons, the version.
  auto* side = new QFrame(this);
  side->setObjectName(QStringLiteral("sideFrame"));
  side->setFixedWidth(150);
  side->setStyleSheet(QStringLiteral(
      "#sideFrame { background: #1f2d3d; border-top-left-radius: 10px;"
      " border-bottom-left-radius: 10px; }"
      "QPushButton { color: #c8d3df; background: transparent; border: none; text-align: left;"
      " padding: 10px 18px; font-size: 14px; }"
      "QPushButton:hover { background: #2a3b4f; }"
      "QPushButton:checked { color: white; background: #2d6cdf; }"
      "QLabel { color: #c8d3df; }"));
  auto* side_layout = new QVBoxLayout(side);
  side_layout->setContentsMargins(0, 18, 0, 14);
  side_layout->setSpacing(2);
  auto* product = new QLabel(QStringLiteral("PavoBot"), side);
  product->setObjectName(QStringLiteral("productLabel"));
  product->setAlignment(Qt::AlignCenter);
  product->setStyleSheet(QStringLiteral("color: white; font-size: 20px; font-weight: bold;"));
  side_layout->addWidget(product);
  side_layout->addSpacing(22);
  // Button ids 0 to 3 match the page order added to pages_ below, so SelectPage(id) and
  // page_buttons_->button(page) refer to the same page.
  page_buttons_ = new QButtonGroup(this);
  static const char* const kPageCaptions[4] = {"账号管理", "程序日志", "应用管理", "程序设置"};
  static const char* const kPageNames[4] = {"accountsPageButton", "logPageButton",
                                            "pluginsPageButton", "settingsPageButton"};
  for (int i = 0; i < 4; ++i) {
    auto* button = new QPushButton(QString::fromUtf8(kPageCaptions[i]), side);
    button->setObjectName(QString::fromUtf8(kPageNames[i]));
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    page_buttons_->addButton(button, i);
    side_layout->addWidget(button);
  }
  side_layout->addStretch();
  auto* version = new QLabel(QStringLiteral("Ver: ") + QStringLiteral("1.1"), side);
  version->setObjectName(QStringLiteral("versionLabel"));
  version->setAlignment(Qt::AlignCenter);
  side_layout->addWidget(version);
  outer->addWidget(side);

  // The right part: a title row with the window buttons, then the pages.
  auto* body = new QVBoxLayout;
  body->setContentsMargins(12, 6, 12, 12);
  body->setSpacing(6);
  // The frameless window draws its own minimise and close buttons; close goes through
  // RequestClose, just as the window manager's close does.
  QPushButton* minimise = WindowButton(this, "—", "minimisePushButton", QSize(28, 24));
  QPushButton* close = WindowButton(this, "✕", "closePushButton", QSize(28, 24));
  close->setStyleSheet(QStringLiteral("QPushButton:hover { background: #e81123; color: white; }"));
  connect(minimise, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(close, &QPushButton::clicked, this, &MainWindow::RequestClose);
  body->addLayout(TitleRow(this, "ruda", "color: #5b6b7b; font-weight: bold;", {minimise, close}));

  pages_ = new QStackedWidget(this);
  pages_->setObjectName(QStringLiteral("pagesStackedWidget"));
  // The order here sets the page indices that the page buttons' ids and kAccountsPage and
  // kSettingsPage must match.
  pages_->addWidget(BuildAccountPage());
  pages_->addWidget(BuildLogPage());
  pages_->addWidget(BuildPluginPage());
  settings_page_ = new SettingsPage(context_, this);
  pages_->addWidget(settings_page_);
  body->addWidget(pages_, 1);
  outer->addLayout(body, 1);

  // Clicking a page button goes through SelectPage, so the settings page is reloaded each time it
  // is opened.
  connect(page_buttons_, &QButtonGroup::idClicked, this, &MainWindow::SelectPage);

  // Built after setWindowIcon, since the tray takes windowIcon().
  BuildTray();

  // What opening the window does: statistics files of the old layout moved aside, the first page,
  // the relay combo from the settings, the account list's timer.
  std::error_code error;
  const std::filesystem::path count = host.paths().main / "count";
  // Errors go into error instead of throwing. A file whose name is already taken under null stays
  // where it is and is not overwritten.
  std::filesystem::create_directories(count / "null", error);
  for (const char* name : {"more.ini", "today.ini"}) {
    if (std::filesystem::exists(count / name, error) &&
        !std::filesystem::exists(count / "null" / name, error)) {
      std::filesystem::rename(count / name, count / "null" / name, error);
    }
  }
  // Also checks the first page button, since SelectPage sets the button state itself.
  SelectPage(kAccountsPage);
  settings_page_->LoadRelayScheme();
  // One timer drives both models: account columns and plug-in delivery state are refreshed on each
  // timeout.
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(kRefreshMs);
  connect(refresh_timer_, &QTimer::timeout, account_model_, &AccountModel::Refresh);
  connect(refresh_timer_, &QTimer::timeout, plugin_model_, &PluginModel::RefreshDelivery);
  refresh_timer_->start();
  // The first timeout comes 5 seconds after start, so both lists are filled here for the window's
  // first showing.
  account_model_->Fill();
  plugin_model_->Refresh();
}

// The tray is a child of this window; it is hidden explicitly before its destruction.
MainWindow::~MainWindow() {
  if (tray_ != nullptr) tray_->hide();
}

QWidget* MainWindow::BuildAccountPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // Six widths for the six columns; the trailing 0 hides the bot number.
  account_view_ = MakeList("accountTableView", account_model_, {100, 100, 80, 80, 330, 0}, page);
  layout->addWidget(account_view_);

  account_menu_ = new QMenu(this);
  account_menu_->setObjectName(QStringLiteral("accountMenu"));
  QMenu* add = account_menu_->addMenu(QStringLiteral("添加账号"));
  AddItem(add, "手动添加", this, [this] { OpenAddWindow(); });
  QMenu* scan = add->addMenu(QStringLiteral("扫码添加"));
  AddItem(scan, "龙虾码", this, [this] { QrAdd(); });
  QMenu* import = account_menu_->addMenu(QStringLiteral("导入账户"));
  for (const char* caption : {"导入PVB数据", "导入BEE数据", "导入BCT数据"}) {
    import->addAction(QString::fromUtf8(caption));
  }
  import->setEnabled(false);
  account_menu_->addSeparator();
  // Starts the login directly on the GUI thread, unlike offline and delete. With no selection,
  // AppId(-1) gives "" and nothing happens.
  AddItem(account_menu_, "登录账户", this, [this] {
    const std::string appid = account_model_->AppId(SelectedRow(account_view_));
    if (!appid.empty()) context_.host.accounts().StartLogin(appid);
  });
  account_menu_->addSeparator();
  AddItem(account_menu_, "下线账户", this, [this] { OfflineSelected(); });
  AddItem(account_menu_, "删除账户", this, [this] { DeleteSelected(); });
  // The position arrives in viewport coordinates and is mapped to the screen for the popup.
  connect(account_view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    account_menu_->popup(account_view_->viewport()->mapToGlobal(at));
  });
  return page;
}

QWidget* MainWindow::BuildLogPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // The log model comes from the context rather than being created here; the run log writes into
  // it from any thread.
  log_view_ = MakeList("logTableView", &context_.log_model, {60, 80, 100, 60, 60, 400}, page);
  // The log model paints each row's colour on white, so the view's own background matches it.
  log_view_->setStyleSheet(QStringLiteral("QTableView { background: white; }"));
  layout->addWidget(log_view_);
  // Scrolls only when the run log's auto-scroll flag is set at the moment rows arrive.
  connect(&context_.log_model, &LogModel::RowsAppended, this, [this] {
    if (context_.host.run_log().auto_scroll()) log_view_->scrollToBottom();
  });
  BuildLogMenu();
  connect(log_view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    PrepareLogMenu();
    log_menu_->popup(log_view_->viewport()->mapToGlobal(at));
  });
  // A double-click runs the same action as the menu entry, found by its object name, so both
  // behave alike.
  connect(log_view_, &QTableView::doubleClicked, this, [this] {
    log_menu_->findChild<QAction*>(QStringLiteral("viewContentAction"))->trigger();
  });
  return page;
}

void MainWindow::BuildLogMenu() {
  log::RunLog& run_log = context_.host.run_log();
  LogModel& model = context_.log_model;
  log_menu_ = new QMenu(this);
  log_menu_->setObjectName(QStringLiteral("logMenu"));
  // Copies one cell of the selected row; with no row selected, the clipboard is left alone.
  auto copy_column = [this, &model](LogModel::Column column) {
    const int row = SelectedRow(log_view_);
    if (row >= 0) QGuiApplication::clipboard()->setText(model.Cell(row, column));
  };
  AddItem(log_menu_, "复制消息内容", this, [copy_column] { copy_column(LogModel::kContent); });
  // Shows the message content in a box titled with the row's event type.
  QAction* view = AddItem(log_menu_, "查看消息内容", this, [this, &model] {
    const int row = SelectedRow(log_view_);
    if (row < 0) return;
    context_.operator_port.Inform(ToStd(model.Cell(row, LogModel::kContent)),
                                  ToStd(model.Cell(row, LogModel::kEvent)),
                                  shell::Icon::kInformation);
  });
  view->setObjectName(QStringLiteral("viewContentAction"));
  AddItem(log_menu_, "复制接收者ID", this, [copy_column] { copy_column(LogModel::kReceiver); });
  AddItem(log_menu_, "复制发送者ID", this, [copy_column] { copy_column(LogModel::kSender); });
  log_menu_->addSeparator();
  // The run log holds the flag; PrepareLogMenu copies it onto the check mark before each popup.
  auto_scroll_action_ = AddItem(log_menu_, "日志滚动", this,
                                [&run_log] { run_log.set_auto_scroll(!run_log.auto_scroll()); });
  auto_scroll_action_->setCheckable(true);
  // Shown nowhere and connected to nothing: the entry is checked and hidden.
  QAction* floating = log_menu_->addAction(QStringLiteral("悬浮窗口"));
  floating->setCheckable(true);
  floating->setChecked(true);
  floating->setVisible(false);
  // Hidden in the menu; reached by their shortcuts.
  file_log_action_ = AddItem(log_menu_, "日志写到文件", this, [this] { ToggleFileLog(); });
  file_log_action_->setCheckable(true);
  file_log_action_->setVisible(false);
  log_menu_->addSeparator();
  debug_action_ = AddItem(log_menu_, "Debug调试", this, [this] { ToggleDebug(); });
  debug_action_->setCheckable(true);
  debug_action_->setVisible(false);
  QMenu* filters = log_menu_->addMenu(QStringLiteral("日志过滤"));
  // One checkable entry per filter, in the filter enum's order; each click flips that filter in
  // the run log.
  for (int i = 0; i < log::kFilterCount; ++i) {
    const auto filter = static_cast<log::Filter>(i);
    filter_actions_[i] =
        AddItem(filters, log::FilterCaption(filter).data(), this,
                [&run_log, filter] { run_log.set_filter(filter, !run_log.filter(filter)); });
    filter_actions_[i]->setCheckable(true);
  }
  AddItem(log_menu_, "清空日志", this, [&run_log] { run_log.Clear(); });

  // The shortcuts belong to this window, so with QShortcut's default context they act while the
  // main window is active.
  auto* debug_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")), this);
  connect(debug_key, &QShortcut::activated, this, [this] { ToggleDebug(); });
  auto* file_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+L")), this);
  connect(file_key, &QShortcut::activated, this, [this] { ToggleFileLog(); });
}

// Sets every check mark from the run log each time the menu opens, so changes made through
// shortcuts or elsewhere show correctly.
void MainWindow::PrepareLogMenu() {
  const log::RunLog& run_log = context_.host.run_log();
  auto_scroll_action_->setChecked(run_log.auto_scroll());
  file_log_action_->setChecked(run_log.file_log());
  debug_action_->setChecked(run_log.debug());
  for (int i = 0; i < log::kFilterCount; ++i) {
    filter_actions_[i]->setChecked(run_log.filter(static_cast<log::Filter>(i)));
  }
}

// When file logging is on this stops it. Otherwise it starts logging and tells the operator the
// file name StartFileLog returned.
void MainWindow::ToggleFileLog() {
  log::RunLog& run_log = context_.host.run_log();
  if (run_log.file_log()) {
    run_log.StopFileLog();
    return;
  }
  const std::string name = run_log.StartFileLog();
  context_.operator_port.Inform(
      "日志文件将存储在框架目录下的log文件夹中，\r\n文件名为：" + name +
          ".txt\r\n\r\n[ 注意 ]  "
          "这个功能通常用于记录框架以及插件何时崩溃的方便开发者及使用者来查看，通常情况下不建议开启"
          "，会降低框架运行效率，以及浪费不必要的存储空间或运行内存。",
      "日志写到文件", shell::Icon::kInformation);
}

// Flips the run log's debug flag; the menu's check mark follows at the next PrepareLogMenu.
void MainWindow::ToggleDebug() {
  log::RunLog& run_log = context_.host.run_log();
  run_log.set_debug(!run_log.debug());
}

QWidget* MainWindow::BuildPluginPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // Five widths, none hidden; the description column takes the remaining width.
  plugin_view_ = MakeList("pluginTableView", plugin_model_, {60, 150, 70, 100, 250}, page);
  layout->addWidget(plugin_view_);

  shell::PluginActions& actions = context_.host.plugins();
  plugin_menu_ = new QMenu(this);
  plugin_menu_->setObjectName(QStringLiteral("pluginMenu"));
  // The file dialog runs on the GUI thread, and the add itself on the plug-in worker with the path
  // copied into the job.
  AddItem(plugin_menu_, "添加插件", this, [this, &actions] {
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("选择插件"), ToQ(actions.Folder().string()), QStringLiteral("*.so"));
    if (file.isEmpty()) return;
    const std::filesystem::path path = ToStd(file);
    context_.plugin_worker.Post([&actions, path] { actions.Add(path); });
  });
  plugin_menu_->addSeparator();
  // The selected row is read when the entry is clicked; the command then runs on the plug-in
  // worker.
  toggle_plugin_action_ = AddItem(plugin_menu_, "启用/禁用插件", this, [this, &actions] {
    RunPluginCommand([&actions](int row) { actions.Toggle(shell::PluginRef::Row(row)); });
  });
  toggle_plugin_action_->setObjectName(QStringLiteral("togglePluginAction"));
  AddItem(plugin_menu_, "插件设置", this, [this, &actions] {
    RunPluginCommand([&actions](int row) { actions.Settings(shell::PluginRef::Row(row)); });
  });
  plugin_menu_->addSeparator();
  AddItem(plugin_menu_, "重载插件", this, [this, &actions] {
    RunPluginCommand([&actions](int row) { actions.Reload(shell::PluginRef::Row(row)); });
  });
  // Checked: the plug-in runs in a process of its own; changing it reloads the plug-in.
  isolate_plugin_action_ = AddItem(plugin_menu_, "隔离运行", this, [this, &actions] {
    const bool on = isolate_plugin_action_->isChecked();
    RunPluginCommand([&actions, on](int row) { actions.Isolate(shell::PluginRef::Row(row), on); });
  });
  isolate_plugin_action_->setObjectName(QStringLiteral("isolatePluginAction"));
  isolate_plugin_action_->setCheckable(true);
  AddItem(plugin_menu_, "卸载插件", this, [this, &actions] {
    // The operator is asked.
    RunPluginCommand([&actions](int row) { actions.Unload(shell::PluginRef::Row(row), false); });
  });
  plugin_menu_->addSeparator();
  // Needs no selection, unlike the other entries; opening the folder also runs on the plug-in
  // worker.
  AddItem(plugin_menu_, "插件目录", this, [this, &actions] {
    context_.plugin_worker.Post([&actions] { actions.OpenPluginFolder(); });
  });
  AddItem(plugin_menu_, "插件数据目录", this, [this, &actions] {
    RunPluginCommand([&actions](int row) { actions.OpenDataFolder(shell::PluginRef::Row(row)); });
  });
  connect(plugin_view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    PreparePluginMenu();
    plugin_menu_->popup(plugin_view_->viewport()->mapToGlobal(at));
  });
  return page;
}

// Names the toggle entry from the core for the selected row. Isolation is enabled only for a
// selected row that exists in a fresh list and is not missing. For example, row 3 of a two-row
// list leaves it disabled and unchecked.
void MainWindow::PreparePluginMenu() {
  const int row = SelectedRow(plugin_view_);
  toggle_plugin_action_->setText(row >= 0 ? ToQ(context_.host.plugins().ToggleCaption(row))
                                          : QStringLiteral("启用/禁用插件"));
  const std::vector<plugins::ListRow> rows = context_.host.plugins().List();
  // Bounds are checked because the list is fetched anew here and may differ from what the view
  // shows.
  const bool listed = row >= 0 && row < static_cast<int>(rows.size()) &&
                      rows[static_cast<std::size_t>(row)].state != plugins::RowState::kMissing;
  isolate_plugin_action_->setEnabled(listed);
  isolate_plugin_action_->setChecked(listed && rows[static_cast<std::size_t>(row)].isolated);
}

// With no selection nothing is posted; otherwise the row number is copied into the job.
void MainWindow::RunPluginCommand(std::function<void(int row)> command) {
  const int row = SelectedRow(plugin_view_);
  if (row < 0) return;
  context_.plugin_worker.Post([command = std::move(command), row] { command(row); });
}

// -1 when nothing is selected; with single selection the first row is the only one.
int MainWindow::SelectedRow(QTableView* view) const {
  const QModelIndexList rows = view->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Only one add window is built at a time and an open one is reused. Added is connected to Fill
// once for each window built.
void MainWindow::OpenAddWindow() {
  if (add_window_ == nullptr) {
    add_window_ = new AddAccountWindow(context_);
    add_window_->setWindowIcon(windowIcon());
    connect(add_window_, &AddAccountWindow::Added, account_model_, &AccountModel::Fill);
  }
  add_window_->show();
  add_window_->raise();
  add_window_->activateWindow();
}

// The core's call runs on the account worker. Afterwards Refresh is queued to the model, which
// runs on its thread and rewrites the columns.
void MainWindow::OfflineSelected() {
  const std::string appid = account_model_->AppId(SelectedRow(account_view_));
  if (appid.empty()) return;
  shell::Host& host = context_.host;
  AccountModel* model = account_model_;
  context_.account_worker.Post([&host, appid, model] {
    host.accounts().TakeOffline(appid);
    QMetaObject::invokeMethod(model, &AccountModel::Refresh, Qt::QueuedConnection);
  });
}

// Fill is queued whatever Remove returned, since a removal changes the number of rows.
void MainWindow::DeleteSelected() {
  const std::string appid = account_model_->AppId(SelectedRow(account_view_));
  if (appid.empty()) return;
  shell::Host& host = context_.host;
  QtOperator& operator_port = context_.operator_port;
  AccountModel* model = account_model_;
  context_.account_worker.Post([&host, &operator_port, appid, model] {
    ShowFailure(operator_port, host.accounts().Remove(appid));
    QMetaObject::invokeMethod(model, &AccountModel::Fill, Qt::QueuedConnection);
  });
}

// Without the tool the operator is told and nothing is posted.
void MainWindow::QrAdd() {
  shell::Host& host = context_.host;
  const std::filesystem::path run_dir = host.paths().root;
  const std::filesystem::path tool = accounts::FindQrTool(shell::ProgramDirectory(), run_dir);
  if (tool.empty()) {
    context_.operator_port.Inform(
        "扫码添加需要二维码授权工具 qbot_qr_auth，请把它放到框架程序旁或框架目录中后再试。", "提示",
        shell::Icon::kInformation);
    return;
  }
  // The same session text goes to the tool and to ReadQrResult, which pairs this run with its
  // result.
  const std::string session = std::to_string(static_cast<unsigned long long>(winId()) * 200ULL);
  QtOperator& operator_port = context_.operator_port;
  AccountModel* model = account_model_;
  // The flag is shared, so the job holds it alive for as long as it runs.
  std::shared_ptr<std::atomic<bool>> closing = context_.closing;
  context_.account_worker.Post([&host, &operator_port, model, tool, run_dir, session, closing] {
    // A confirmed close ends the tool at once rather than waiting for the operator to scan.
    const accounts::QrToolEnd end = accounts::RunQrTool(tool, run_dir, session, *closing);
    // Taken (and so removed) even when it is not used: it holds a client secret.
    const std::optional<accounts::QrToolResult> result = accounts::ReadQrResult(session);
    // No file (the tool was closed or failed) or one without both members: nothing to add.
    if (end != accounts::QrToolEnd::kCompleted || !result || closing->load()) return;
    accounts::NewAccount account{result->appid, result->secret, accounts::kDomainPublic,
                                 accounts::kKindWebSocket};
    if (account.appid.empty() || account.secret.empty()) return;
    // Added as a plain add rather than from the window, with the public domain and WebSocket kind
    // fixed.
    const shell::ActionResult added = host.accounts().Add(account, shell::AddSource::kPlain);
    ShowFailure(operator_port, added);
    // The list shows the account before its login ends.
    QMetaObject::invokeMethod(model, &AccountModel::Fill, Qt::QueuedConnection);
    // Whatever stops the login has been told to the operator.
    if (added) host.accounts().Login(account.appid);
  });
}

// The tray icon reuses the window icon; its menu can open the window, open the framework folder,
// restart, or close through RequestClose.
void MainWindow::BuildTray() {
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(QStringLiteral("ruda"));
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("trayMenu"));
  AddItem(menu, "打开框架", this, [this] {
    // A hidden or minimised window goes through ToggleFromTray; a visible one is only brought to
    // the front.
    if (isMinimized() || !isVisible()) {
      ToggleFromTray();
    } else {
      raise();
      activateWindow();
    }
  });
  AddItem(menu, "打开框架目录", this,
          [this] { context_.operator_port.Open(context_.host.paths().root.string()); });
  AddItem(menu, "重启框架", this, [this] { context_.host.Restart(); });
  AddItem(menu, "关闭框架", this, [this] { RequestClose(); });
  tray_->setContextMenu(menu);
  // Only a Trigger activation, a single click, toggles the window; other activations are ignored.
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) ToggleFromTray();
          });
  // No tray on this desktop (or offscreen): the window stays reachable through the taskbar.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

// Minimised: restored and raised. Visible and active: minimised. Visible but behind: raised.
// Hidden: shown and raised, but while starting_ is set it is only raised and activated, not shown.
void MainWindow::ToggleFromTray() {
  if (isMinimized()) {
    showNormal();
  } else if (isVisible()) {
    // In front and uncovered: the click hides it to the taskbar.
    if (isActiveWindow()) {
      showMinimized();
      return;
    }
  } else if (!starting_) {
    show();
  }
  raise();
  activateWindow();
}

// Clears starting_, after which a tray click may show a hidden window.
void MainWindow::FinishStartUp() { starting_ = false; }

// Indices outside the stack are ignored. The settings page is reloaded before it is shown, and the
// matching button is checked for calls from code as well.
void MainWindow::SelectPage(int page) {
  if (page < 0 || page >= pages_->count()) return;
  if (page == kSettingsPage) settings_page_->Load();
  pages_->setCurrentIndex(page);
  if (QAbstractButton* button = page_buttons_->button(page)) button->setChecked(true);
}

int MainWindow::CurrentPage() const { return pages_->currentIndex(); }

// The event is always ignored; the window goes away through RequestClose's hide and the later
// Closed signal instead.
void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing by the window manager asks like the close button.
  event->ignore();
  if (!closing_) RequestClose();
}

// A call while already closing returns at once, and a declined question leaves everything running.
void MainWindow::RequestClose() {
  if (closing_) return;
  if (!context_.operator_port.Ask(kCloseQuestion, kCloseTitle)) return;
  closing_ = true;
  // At once, not when the teardown's turn comes: a QR add in progress ends its tool now, and no
  // add or command starts any more.
  context_.closing->store(true);
  // The timer stops so the models are no longer refreshed during teardown.
  refresh_timer_->stop();
  if (add_window_ != nullptr) add_window_->close();
  hide();
  auto* splash = new ClosingSplash;
  splash->show();
  // The teardown waits for plug-ins and connections: never on this thread.
  auto done = std::make_shared<int>(0);
  auto finish = [this, splash, done] {
    if (++*done < 2) return;  // both the teardown and the splash's second
    splash->close();
    if (tray_ != nullptr) tray_->hide();
    emit Closed();
  };
  connect(splash, &ClosingSplash::TimedOut, this, finish);
  shell::Host& host = context_.host;
  std::function<void()> before = context_.before_teardown;
  // before_teardown, when set, runs on the plug-in worker just before host.Close(), and finish is
  // queued back to this window afterwards.
  const bool posted = context_.plugin_worker.Post([this, &host, before, finish] {
    if (before) before();
    host.Close();
    QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
  });
  // When the worker refuses the job, finish is queued once in its place, so the count still
  // reaches two; host.Close() is not run here then.
  if (!posted) QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
}

// ---- closing splash ----

ClosingSplash::ClosingSplash(QWidget* parent) : RoundedWindow(17, parent) {
  // Has no parent and deletes itself on close; finish is what closes it.
  setObjectName(QStringLiteral("closingSplash"));
  setWindowTitle(QStringLiteral("viredu"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(119, 139);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(QStringLiteral("程序正在关闭，\r\n请耐心等待!!"), this);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  layout->addWidget(text);
  CentreVertically(this);
  // Fires once after 1000 ms. The splash is the timer's context, so the shot is dropped if the
  // splash is gone first.
  QTimer::singleShot(1000, this, [this] { emit TimedOut(); });
}

}  // namespace ruda::ui
