#include "shell/host.h"

#include "support/time_text.h"

namespace ruda::shell {
namespace {

constexpr int kPoolMinimum = 5;
constexpr int kPoolMaximum = 10;

}  // namespace

Host::Host(std::filesystem::path run_dir, Operator& operator_port)
    : paths_(std::move(run_dir)),
      operator_(operator_port),
      settings_(paths_.settings),
      run_log_(paths_.root, settings_),
      started_at_(std::chrono::steady_clock::now()) {}

Host::~Host() { Stop(); }

bool Host::Start() {
  started_at_ = std::chrono::steady_clock::now();
  PrepareRunDirectory(paths_.root);

  support::PoolOptions options;
  options.min_threads = kPoolMinimum;
  options.max_threads = kPoolMaximum;
  options.name = "event";
  const bool event_ok = event_pool_.Create(options);
  options.name = "receive";
  const bool receive_ok = event_ok && receive_pool_.Create(options);
  if (!event_ok || !receive_ok) {
    operator_.Inform("线程池创建失败，请重启框架。", "初始化失败", Icon::kError);
    return false;
  }

  // The opening of the main window: filters and auto-scroll on, then the announcements.
  run_log_.set_all_filters(true);
  run_log_.set_auto_scroll(true);
  run_log_.Announce();
  return true;
}

void Host::Stop() {
  if (stopped_.exchange(true)) return;
  receive_pool_.Destroy();
  event_pool_.Destroy();
}

std::string Host::Uptime() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started_at_)
                           .count();
  return support::UptimeText(seconds);
}

}  // namespace ruda::shell
