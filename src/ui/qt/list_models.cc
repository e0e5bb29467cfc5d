/*
 * Holds the Qt table models for the log, account and plug-in lists. LogModel accepts lines from
 * any thread: lines from other threads wait in a locked queue, and one queued Drain applies the
 * whole batch in order. AccountModel and PluginModel copy rows from a source function. They
 * rebuild with a model reset when the rows no longer line up, and otherwise update in place with
 * dataChanged.
 */
#include "ui/qt/list_models.h"

#include <QThread>

namespace ruda::ui {
namespace {

QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QColor kWhite(255, 255, 255);

// A horizontal header's title from a model's column titles.
template <std::size_t N>
QVariant HeaderText(const char* const (&titles)[N], int section, Qt::Orientation orientation,
                    int role) {
  // Any request other than a horizontal display-role one, or a section outside the N titles,
  // yields an empty QVariant.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= static_cast<int>(N))
    return {};
  return QString::fromUtf8(titles[section]);
}

}  // namespace

// Red is the low byte, green the next and blue the third, and the top byte is ignored. For
// example, 0x00FF8000 gives red 0, green 128 and blue 255.
QColor FromColorRef(std::uint32_t colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

// ---- log list ----

LogModel::LogModel(QObject* parent) : QAbstractTableModel(parent) {}

// The line's nickname is not kept; a row holds the id, the time, the event, the receiver, the
// sender, the content and the colour.
LogModel::Row LogModel::MakeRow(const log::LogLine& line, int id, std::string_view time) {
  return Row{id,
             ToQ(time),
             ToQ(line.event),
             ToQ(line.receiver),
             ToQ(line.sender),
             ToQ(line.content),
             FromColorRef(line.colour)};
}

// On the model's thread the line is applied at once, after a drain. From another thread it joins
// pending_, and only the push that finds the queue empty posts a Drain, because that Drain takes
// everything queued before it runs.
void LogModel::Append(const log::LogLine& line, int row, std::string_view time) {
  Pending item{false, MakeRow(line, row, time)};
  if (QThread::currentThread() == thread()) {
    Drain();  // what other threads logged before stays before this line
    Apply({std::move(item)});
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(pending_lock_);
    first = pending_.empty();
    pending_.push_back(std::move(item));
  }
  // One drain per batch: a busy log costs the event loop one call, not one per line.
  if (first)
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
}

void LogModel::Clear() {
  if (QThread::currentThread() == thread()) {
    Drain();
    // A clear is a Pending with an empty row, so it passes through the same queue and keeps its
    // place among the lines.
    Apply({Pending{true, {}}});
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(pending_lock_);
    first = pending_.empty();
    pending_.push_back(Pending{true, {}});
  }
  if (first)
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
}

// The queue is swapped out under the lock and applied outside it. A thread appending meanwhile
// finds pending_ empty and posts its own Drain.
void LogModel::Drain() {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(pending_lock_);
    batch.swap(pending_);
  }
  if (!batch.empty()) Apply(std::move(batch));
}

// Example: for the batch line, clear, line, line, start becomes 2 and rows_ is emptied by a reset
// if it had rows. The last two lines are then inserted in one step.
void LogModel::Apply(std::vector<Pending> batch) {
  // Only the lines after the last clear of the batch can still be seen.
  std::size_t start = 0;
  bool clear = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].clear) {
      clear = true;
      start = i + 1;
    }
  }
  if (clear && !rows_.empty()) {
    beginResetModel();
    rows_.clear();
    endResetModel();
  }
  // A batch that ends in a clear has nothing to insert, so beginInsertRows is never given an empty
  // range.
  if (start >= batch.size()) return;
  const int first = static_cast<int>(rows_.size());
  // The range is inclusive: with 10 rows and 3 new lines it covers rows 10 to 12.
  beginInsertRows({}, first, first + static_cast<int>(batch.size() - start) - 1);
  for (std::size_t i = start; i < batch.size(); ++i) rows_.push_back(std::move(batch[i].row));
  endInsertRows();
  emit RowsAppended();
}

int LogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QString LogModel::Cell(int row, Column column) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<std::size_t>(row)];
  switch (column) {
    case kId:
      return QString::number(r.id);
    case kTime:
      return r.time;
    case kEvent:
      return r.event;
    case kReceiver:
      return r.receiver;
    case kSender:
      return r.sender;
    case kContent:
      return r.content;
    case kColumnCount:
      break;
  }
  return {};
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
  // Only the row is checked here; Cell returns an empty string for an unknown column.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  switch (role) {
    case Qt::DisplayRole: {
      QString text = Cell(index.row(), static_cast<Column>(index.column()));
      // One line per row; the whole content is one double-click away.
      if (index.column() == kContent) text.replace(QLatin1Char('\r'), QString()).replace('\n', ' ');
      return text;
    }
    case Qt::ToolTipRole:
      return index.column() == kContent ? QVariant(Cell(index.row(), kContent)) : QVariant();
    case Qt::ForegroundRole:
      return rows_[static_cast<std::size_t>(index.row())].colour;
    case Qt::BackgroundRole:
      return kWhite;
    default:
      return {};
  }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const kTitles[kColumnCount] = {"ID",     "时间",   "类型",
                                                    "接收者", "发送者", "消息内容"};
  return HeaderText(kTitles, section, orientation, role);
}

// ---- account list ----

AccountModel::AccountModel(Source source, QObject* parent)
    : QAbstractTableModel(parent), source_(std::move(source)) {}

// The Info column shows the receive and send counts only while the account is online.
std::vector<QString> AccountModel::Texts(const shell::AccountRow& account) {
  QString info;
  if (account.online) {
    info = QStringLiteral("接收:%1  发送:%2").arg(account.received).arg(account.sent);
  }
  return {ToQ(account.appid), ToQ(account.name), ToQ(accounts::KindText(account.kind)),
          account.online ? QStringLiteral("在线") : QStringLiteral("离线"), info};
}

// filling_ marks the reset in progress, and Refresh returns without acting while it is set.
void AccountModel::Fill() {
  filling_ = true;
  beginResetModel();
  rows_.clear();
  numbers_.clear();
  for (const shell::AccountRow& account : source_()) {
    rows_.push_back(Texts(account));
    // numbers_ runs beside rows_ index for index; the kBotNumber column and BotNumber read from
    // it.
    numbers_.push_back(account.bot_number);
  }
  endResetModel();
  filling_ = false;
}

void AccountModel::Refresh() {
  if (filling_) return;  // skipped, not queued
  const std::vector<shell::AccountRow> accounts = source_();
  // A different count rebuilds the whole list. With the same count the texts are replaced in
  // place, bot numbers untouched, and one dataChanged covers every row up to the Info column.
  if (accounts.size() != rows_.size()) {
    Fill();
    return;
  }
  for (std::size_t i = 0; i < accounts.size(); ++i) rows_[i] = Texts(accounts[i]);
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, kInfo));
}

int AccountModel::BotNumber(int row) const {
  if (row < 0 || row >= static_cast<int>(numbers_.size())) return 0;
  return numbers_[static_cast<std::size_t>(row)];
}

std::string AccountModel::AppId(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  return rows_[static_cast<std::size_t>(row)][kAppId].toStdString();
}

int AccountModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int AccountModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant AccountModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const auto row = static_cast<std::size_t>(index.row());
  if (role == Qt::DisplayRole) {
    if (index.column() == kBotNumber) return QString::number(numbers_[row]);
    return rows_[row][static_cast<std::size_t>(index.column())];
  }
  if (role == Qt::ForegroundRole && index.column() == kState) {
    // The state is judged by its shown text: "在线" is green, anything else is grey.
    return rows_[row][kState] == QStringLiteral("在线") ? FromColorRef(log::kGreen)
                                                        : QColor(128, 128, 128);
  }
  return {};
}

QVariant AccountModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const kTitles[kColumnCount] = {"     APPID", "昵称", "版本",
                                                    "状态",       "Info", ""};
  return HeaderText(kTitles, section, orientation, role);
}

// ---- plug-in list ----

PluginModel::PluginModel(std::function<std::vector<plugins::ListRow>()> rows, QObject* parent)
    : QAbstractTableModel(parent), source_(std::move(rows)) {}

void PluginModel::Refresh() {
  beginResetModel();
  rows_ = source_ ? source_() : std::vector<plugins::ListRow>{};
  endResetModel();
}

// Only the delivery fields are copied. A different count or section means the rows no longer line
// up, so a full Refresh replaces them. A row whose stuck, queued and dropped are all unchanged is
// skipped, stuck_after_s included.
void PluginModel::RefreshDelivery() {
  std::vector<plugins::ListRow> rows = source_ ? source_() : std::vector<plugins::ListRow>{};
  if (rows.size() != rows_.size()) return Refresh();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (rows[n].section != rows_[n].section) return Refresh();
  }
  for (std::size_t n = 0; n < rows.size(); ++n) {
    plugins::ListRow& row = rows_[n];
    if (row.stuck == rows[n].stuck && row.queued == rows[n].queued &&
        row.dropped == rows[n].dropped) {
      continue;
    }
    row.stuck = rows[n].stuck;
    row.stuck_after_s = rows[n].stuck_after_s;
    row.queued = rows[n].queued;
    row.dropped = rows[n].dropped;
    const int at = static_cast<int>(n);
    emit dataChanged(index(at, 0), index(at, kColumnCount - 1));
  }
}

const plugins::ListRow* PluginModel::RowAt(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

int PluginModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PluginModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant PluginModel::data(const QModelIndex& index, int role) const {
  // RowAt checks bounds, so it runs before isValid; an invalid index has row -1 and gets nullptr.
  const plugins::ListRow* row = RowAt(index.row());
  if (!index.isValid() || row == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kState:
          return ToQ(row->stuck ? plugins::kStuckStateText : plugins::RowStateText(row->state));
        case kName:
          return ToQ(row->name);
        case kVersion:
          return ToQ(row->ver);
        case kAuthor:
          return ToQ(row->author);
        case kText:
          return ToQ(row->text);
        default:
          return {};
      }
    case Qt::ToolTipRole:
      if (row->stuck) return ToQ(plugins::StuckText(*row));
      return row->failure.empty() ? QVariant() : QVariant(ToQ(row->failure));
    case Qt::ForegroundRole:
      // Missing and stuck rows share one text colour and disabled rows have another. Only missing
      // and disabled rows get the row background.
      if (row->state == plugins::RowState::kMissing || row->stuck)
        return FromColorRef(plugins::kMissingRowColour);
      if (row->state == plugins::RowState::kDisabled)
        return FromColorRef(plugins::kDisabledRowColour);
      return {};
    case Qt::BackgroundRole:
      if (row->state == plugins::RowState::kMissing || row->state == plugins::RowState::kDisabled)
        return FromColorRef(plugins::kRowBackground);
      return {};
    default:
      return {};
  }
}

QVariant PluginModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const kTitles[kColumnCount] = {"状态", "名称", "版本", "作者", "说明"};
  return HeaderText(kTitles, section, orientation, role);
}

}  // namespace ruda::ui
