#include "gateway/webhook/receiver.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <charconv>
#include <thread>

#include "gateway/webhook/http_session.h"
#include "gateway/webhook/listener.h"
#include "gateway/webhook/relay.h"
#include "gateway/webhook/shared_state.h"
#include "support/pool.h"
#include "support/settings.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// A verify thread beyond the first ends after this long without a callback to check.
constexpr int kVerifyIdleMs = 10000;
// A check needs little stack: OpenSSL's Ed25519 and the JSON reader, which keeps its nesting on
// the heap.
constexpr std::size_t kVerifyStackBytes = 256 * 1024;

// A positive whole number of section "webhook"; fallback when missing or not one.
std::size_t SizeSetting(const support::Settings& settings, support::SettingId key,
                        std::size_t fallback) {
  const std::string text = settings.Get(key);
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

// One verify thread per core at most; only the first stays while no callbacks come.
support::PoolOptions VerifyPoolOptions() {
  support::PoolOptions options;
  options.min_threads = 1;
  options.max_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.idle_timeout_ms = kVerifyIdleMs;
  options.stack_size = kVerifyStackBytes;
  options.name = "hook-verify";
  // A woken checker does not push the I/O thread off its core: it has the next request to read.
  options.batch_scheduling = true;
  return options;
}

}  // namespace

std::optional<ReceiverOptions> ReceiverOptionsFromSettings(const support::Settings& settings,
                                                           std::string* error,
                                                           std::string_view listen_option) {
  if (error) error->clear();
  const std::string listen = listen_option.empty()
                                 ? settings.Get(support::SettingId::kWebhookListen)
                                 : std::string(listen_option);
  if (listen.empty()) return std::nullopt;
  ReceiverOptions options;
  std::string_view port_text = listen;
  if (const auto colon = listen.rfind(':'); colon != std::string::npos) {
    options.host = listen.substr(0, colon);
    if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']') {
      options.host = options.host.substr(1, options.host.size() - 2);
    }
    port_text = std::string_view(listen).substr(colon + 1);
  }
  unsigned port = 0;
  const auto [rest, failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (failure != std::errc() || rest != port_text.data() + port_text.size() || port > 65535 ||
      options.host.empty()) {
    if (error) *error = "invalid listen address: " + listen;
    return std::nullopt;
  }
  options.port = static_cast<std::uint16_t>(port);
  options.queue_limit =
      SizeSetting(settings, support::SettingId::kWebhookQueue, kDefaultQueueLimit);
  options.queue_bytes =
      SizeSetting(settings, support::SettingId::kWebhookQueueBytes, kDefaultQueueBytes);
  options.dedup_bytes =
      SizeSetting(settings, support::SettingId::kWebhookDedupBytes, kDefaultDedupBytes);
  options.cert_file = settings.Get(support::SettingId::kWebhookCert);
  options.key_file = settings.Get(support::SettingId::kWebhookKey);
  return options;
}

// The members are declared so that each is destroyed before what it uses: the I/O thread's
// handlers (destroyed with `io`) still refer to the state, the relay and the TLS context.
struct Receiver::Impl {
  explicit Impl(ReceiverOptions& options)
      : state(options),
        relay(state, RelayLimits{options.queue_limit, options.queue_bytes, options.dedup_bytes}),
        host(options.host),
        requested_port(options.port),
        cert_file(options.cert_file),
        key_file(options.key_file) {}

  SharedState state;
  Relay relay;
  const std::string host;
  const std::uint16_t requested_port;
  const std::string cert_file, key_file;
  std::unique_ptr<ssl::context> tls;  // outlives the streams that use it
  asio::io_context io{1};
  Listener listener{io, state, [this](asio::ip::tcp::socket socket) {
                      StartHttpSession(std::move(socket),
                                       SessionParts{state, relay, sink.get(), &verify, tls.get()});
                    }};
  // Declared after io: its tasks post their verdicts to io, and it is stopped before io goes.
  support::WorkerPool verify;
  std::thread thread;
  bool stopped = false;
  // Declared after io: its thread posts to io, and it is stopped and destroyed first.
  std::unique_ptr<PublishSink> sink;

  // The certificate and key, when set; false with the reason.
  bool LoadTls(std::string* error) {
    if (cert_file.empty() && key_file.empty()) return true;
    if (cert_file.empty() || key_file.empty()) {
      *error = "[webhook] cert and key must be set together";
      return false;
    }
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(cert_file, ec);
    if (!ec) tls->use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) {
      *error = "cannot load the WebHook certificate or key: " + ec.message();
      return false;
    }
    return true;
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Receiver> Receiver::Start(ReceiverOptions options, std::string* error) {
  std::string why;
  auto impl = std::make_unique<Impl>(options);
  if (!impl->LoadTls(&why) || !impl->listener.Open(impl->host, impl->requested_port, &why)) {
    if (error) *error = std::move(why);
    // A sink given is stopped here, as it would be by Stop.
    if (options.sink) options.sink->Stop();
    return nullptr;
  }
  impl->sink = std::move(options.sink);
  // Without its threads every check is made on the I/O thread, as the sessions fall back to.
  impl->verify.Create(VerifyPoolOptions());
  impl->listener.Start();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "hook-io");
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // A handler's exception must not end the receiver; carry on with the next one.
      }
    }
  });
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

Receiver::~Receiver() { Stop(); }

void Receiver::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Checks still running post to the stopped io_context, which only discards their verdicts.
  impl_->verify.Destroy();
  // Its completions post to the stopped io_context, which only discards them.
  if (impl_->sink) impl_->sink->Stop();
  // The I/O thread is gone: close what is open here, before the pending handlers are destroyed.
  impl_->listener.Close();
  impl_->relay.CloseAll();
}

std::uint16_t Receiver::port() const { return impl_->listener.port(); }
bool Receiver::tls() const { return impl_->tls != nullptr; }

ReceiverStats Receiver::stats() const { return impl_->state.Stats(); }

}  // namespace ruda::gateway::webhook
