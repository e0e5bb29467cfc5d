#pragma once

// The three lists of the main window as models over the core: the run log, the bot table and the
// plug-in list. They hold display copies only; every action goes through the core.

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "plugins/lifecycle.h"
#include "shell/account_actions.h"

namespace ruda::ui {

// A Windows colour value 0x00BBGGRR as a QColor.
QColor FromColorRef(std::uint32_t colour);

// The log list "日志_列表框": ID, 时间, 类型, 接收者, 发送者, 消息内容; each row in its line's
// colour on white. The run log calls Append and Clear with its lock held, in order. On the GUI
// thread they apply at once; from any other thread they are queued in order and applied by the GUI
// thread's event loop, so a logging thread never waits for the GUI thread and the GUI thread never
// waits for a logging thread (it may log itself while another thread holds the log lock).
class LogModel final : public QAbstractTableModel, public log::LogView {
  Q_OBJECT

 public:
  enum Column { kId, kTime, kEvent, kReceiver, kSender, kContent, kColumnCount };

  // Create on the GUI thread.
  explicit LogModel(QObject* parent = nullptr);

  void Append(const log::LogLine& line, int row, std::string_view time) override;
  void Clear() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The text of one cell ("" out of range). GUI thread.
  QString Cell(int row, Column column) const;
  // Applies what other threads queued. GUI thread.
  void Drain();

 signals:
  // Rows were added at the end (the view scrolls when auto-scroll is on).
  void RowsAppended();

 private:
  struct Row {
    int id = 0;
    QString time, event, receiver, sender, content;
    QColor colour;
  };
  struct Pending {
    bool clear = false;
    Row row;
  };
  static Row MakeRow(const log::LogLine& line, int id, std::string_view time);
  void Apply(std::vector<Pending> batch);

  std::vector<Row> rows_;
  std::mutex pending_lock_;
  std::vector<Pending> pending_;  // from other threads, in log order
};

// The account list "账号_列表框": APPID, 昵称, 版本, 状态, Info and the hidden bot number. Fill
// rebuilds the rows from the account actions' list; Refresh rewrites columns 0 to 4 (or fills when
// the number of accounts changed). GUI thread.
class AccountModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kAppId, kName, kKind, kState, kInfo, kBotNumber, kColumnCount };

  using Source = std::function<std::vector<shell::AccountRow>()>;
  explicit AccountModel(Source source, QObject* parent = nullptr);

  void Fill();
  void Refresh();
  bool filling() const { return filling_; }
  // The bot number of a row, 0 when there is none.
  int BotNumber(int row) const;
  // The AppID of a row, "" when there is none.
  std::string AppId(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The texts of columns 0 to 4 for one account.
  static std::vector<QString> Texts(const shell::AccountRow& account);

 private:
  Source source_;
  std::vector<std::vector<QString>> rows_;
  std::vector<int> numbers_;
  bool filling_ = false;
};

// The plug-in list "插件_列表框": state, name, version, author, description; missing rows red,
// disabled rows grey, both on white. Refresh re-reads the rows from the lifecycle. GUI thread.
class PluginModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kState, kName, kVersion, kAuthor, kText, kColumnCount };

  PluginModel(std::function<std::vector<plugins::ListRow>()> rows, QObject* parent = nullptr);

  void Refresh();
  // The timer's look: only whether a plug-in is stuck, and its queue, may have changed; the rows
  // whose delivery state did are repainted (the selection stays).
  void RefreshDelivery();
  const plugins::ListRow* RowAt(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::function<std::vector<plugins::ListRow>()> source_;
  std::vector<plugins::ListRow> rows_;
};

}  // namespace ruda::ui
