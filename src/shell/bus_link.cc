#include "shell/bus_link.h"

#include <unistd.h>

#include <utility>

namespace ruda::shell {

std::string BusMemberName() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "host") + ":" + std::to_string(::getpid());
}

BusLink::BusLink(const bus::BusOptions& options, BusLinkParts parts)
    : options_(options), parts_(std::move(parts)), name_(BusMemberName()) {
  bus::ConsumerOptions consumer;
  consumer.bus = options_;
  consumer.name = name_;
  consumer.appids = [this] {
    std::vector<std::string> appids;
    for (const accounts::BotPtr& bot : parts_.bots.Snapshot()) {
      appids.push_back(bot->appid);
      if (!parts_.refresher.Running(bot->id)) parts_.refresher.Start(bot);
    }
    return appids;
  };
  consumer.deliver = [this](std::vector<bus::Entry>&& entries) { Deliver(std::move(entries)); };
  consumer.log = [this](std::string line) {
    parts_.run_log.Log({.event = "总线", .content = std::move(line), .colour = log::kOrange});
  };
  consumer_ = std::make_shared<bus::Consumer>(std::move(consumer));
  consumer_->Start();
  parts_.run_log.Log({.event = "总线",
                      .content = "已加入消费组 " + options_.group + "（" +
                                 bus::AddressText(options_.address) + "，成员 " + name_ + "）",
                      .colour = log::kGreen});
}

BusLink::~BusLink() { Stop(); }

void BusLink::Stop() {
  {
    std::lock_guard lock(gate_->lock);
    gate_->stopping = true;
  }
  gate_->opened.notify_all();
  consumer_->Stop();
}

void BusLink::Deliver(std::vector<bus::Entry>&& entries) {
  // The consumer's thread: received here, in stream order, as a relay connection's frames are.
  for (const bus::Entry& entry : entries) {
    accounts::BotPtr bot = parts_.bots.FindByAppId(entry.appid);
    if (!bot) {
      // Removed from this host since the read: another host (or none) is its consumer now.
      parts_.run_log.Log(
          {.event = "总线",
           .content = "机器人 " + entry.appid + " 已不在本机，事件 " + entry.id + " 被跳过",
           .colour = log::kRed});
      continue;
    }
    if (!batch_) batch_ = std::make_unique<gateway::EventBatch>();
    parts_.session.Receive(entry.frame, *bot, *batch_);
  }
  {
    std::lock_guard lock(gate_->lock);
    gate_->open = false;
  }
  auto done = std::make_shared<std::vector<bus::Entry>>(std::move(entries));
  // Acknowledged once delivered; dropped only while the pool stops, when the entries stay pending
  // and another host claims them.
  const bool go_on = parts_.handoff.Pass(
      batch_,
      [gate = gate_] {
        {
          std::lock_guard lock(gate->lock);
          gate->open = true;
        }
        gate->opened.notify_all();
      },
      [consumer = consumer_, done] {
        consumer->Ack(*done);
      });
  // Delivery is behind: no more reading until it has caught up, as a connection pauses.
  std::unique_lock lock(gate_->lock);
  if (go_on) {
    gate_->open = true;
    return;
  }
  gate_->opened.wait(lock, [this] { return gate_->open || gate_->stopping; });
}

}  // namespace ruda::shell
