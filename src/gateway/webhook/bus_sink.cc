/*
 * Adapts a bus::Publisher to the PublishSink interface. Publish passes appid, event id and frame
 * through unchanged and wraps `done`, so the publisher's result reaches the caller as a
 * PublishOutcome; Stop stops the publisher.
 */
#include "gateway/webhook/bus_sink.h"

namespace ruda::gateway::webhook {
namespace {

// kAppended becomes kStored and kDuplicate stays kDuplicate; kUnavailable, and any value the
// switch does not name, ends as kUnavailable.
PublishOutcome OutcomeOf(bus::PublishResult result) {
  switch (result) {
    case bus::PublishResult::kAppended:
      return PublishOutcome::kStored;
    case bus::PublishResult::kDuplicate:
      return PublishOutcome::kDuplicate;
    case bus::PublishResult::kUnavailable:
      break;
  }
  return PublishOutcome::kUnavailable;
}

class BusSink final : public PublishSink {
 public:
  explicit BusSink(bus::PublisherOptions options) : publisher_(std::move(options)) {}

  bool Publish(std::string appid, std::string event_id, std::string frame, Done done) override {
    return publisher_.Publish(
        std::move(appid), std::move(event_id), std::move(frame),
        [done = std::move(done)](bus::PublishResult result) { done(OutcomeOf(result)); });
  }
  void Stop() override { publisher_.Stop(); }

 private:
  bus::Publisher publisher_;
};

}  // namespace

std::unique_ptr<PublishSink> MakeBusSink(bus::PublisherOptions options) {
  return std::make_unique<BusSink>(std::move(options));
}

}  // namespace ruda::gateway::webhook
