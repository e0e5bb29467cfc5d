/*
 * Runs the QR bot-creation flow on a thread of its own while a dialog on the main thread shows the
 * current code, the address it holds and the waiting status. The flow's callbacks never touch
 * widgets themselves; they queue lambdas onto the dialog's thread. QrPixmap turns each address
 * into a scaled black-and-white pixmap. The dialog ends when the flow finishes or when the
 * operator closes it, and the thread is joined before the result is returned.
 */
#include "ui/qt/qr_window.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "support/qr_code.h"
#include "support/settings.h"

namespace ruda::ui {
namespace {

// Each QR module becomes a square of this many pixels.
constexpr int kModulePixels = 6;
// Light border, in modules, around the code on every side.
constexpr int kQuietZone = 4;

// Returns an empty pixmap when the text cannot be encoded, which leaves the label blank.
QPixmap QrPixmap(const std::string& text) {
  const std::optional<support::QrMatrix> matrix = support::EncodeQr(text);
  if (!matrix) return {};
  // For example, a 21-module matrix gives side 21 + 2 × 4 = 29, scaled to 174 × 174 pixels.
  const int side = matrix->size + 2 * kQuietZone;
  QImage image(side, side, QImage::Format_Mono);
  // Index 0 is white and index 1 is black, matching the 1 written for dark modules below.
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x)
      image.setPixel(x, y, matrix->Dark(x - kQuietZone, y - kQuietZone) ? 1 : 0);
  }
  return QPixmap::fromImage(image.scaled(side * kModulePixels, side * kModulePixels));
}

}  // namespace

accounts::QrResult RunQrWindow(const support::Settings& settings, accounts::QrOptions options,
                               int& argc, char** argv) {
  QApplication application(argc, argv);
  QDialog window;
  window.setObjectName(QStringLiteral("qrWindow"));
  window.setWindowTitle(QStringLiteral("扫码添加机器人"));
  auto* layout = new QVBoxLayout(&window);
  auto* code = new QLabel(&window);
  code->setObjectName(QStringLiteral("qrCodeLabel"));
  code->setAlignment(Qt::AlignCenter);
  auto* status = new QLabel(QStringLiteral("正在创建二维码…"), &window);
  status->setObjectName(QStringLiteral("qrStatusLabel"));
  status->setAlignment(Qt::AlignCenter);
  auto* address = new QLabel(&window);
  address->setObjectName(QStringLiteral("qrAddressLabel"));
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address->setWordWrap(true);
  layout->addWidget(code);
  layout->addWidget(status);
  layout->addWidget(address);

  // Lives on this stack until after the join, so the flow's pointer to it stays valid.
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  accounts::QrCallbacks callbacks;
  // The flow's thread hands every change to the window's thread; the window outlives the thread.
  callbacks.on_task = [&](const accounts::QrTask& task) {
    // The url and the renewal check are copied now, because the task may be gone by the time the
    // lambda runs.
    QMetaObject::invokeMethod(&window, [&, url = task.url, renewed = task.number > 1] {
      code->setPixmap(QrPixmap(url));
      address->setText(QString::fromUtf8(url));
      if (renewed) window.setWindowTitle(QStringLiteral("二维码已过期，已换一个新的二维码"));
    });
  };
  callbacks.on_wait = [&](accounts::QrStatus state, std::chrono::seconds left) {
    const QString text = QString::fromUtf8(accounts::QrStatusText(state).data(),
                                           accounts::QrStatusText(state).size()) +
                         QStringLiteral("，剩余 %1 秒").arg(left.count());
    QMetaObject::invokeMethod(&window, [status, text] { status->setText(text); });
  };
  accounts::QrResult result;
  // The flow's last step queues done(Accepted), so the dialog also closes when the flow finishes
  // on its own.
  std::thread flow([&] {
    result = accounts::RunQrFlow(settings, callbacks, options);
    QMetaObject::invokeMethod(&window, [&window] { window.done(QDialog::Accepted); });
  });
  window.show();
  window.exec();
  cancel = true;  // closed by the operator: the flow ends within a fraction of a second
  // The join has to come before returning, since the thread writes result and uses the locals
  // captured by reference.
  flow.join();
  return result;
}

}  // namespace ruda::ui
