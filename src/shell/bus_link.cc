#include "shell/bus_link.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "support/strings.h"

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
    parts_.run_log.Log("总线", std::move(line), log::kOrange, "", "", "");
  };
  consumer_ = std::make_unique<bus::Consumer>(std::move(consumer));
  consumer_->Start();
  parts_.run_log.Log("总线",
                     "已加入消费组 " + options_.group + "（" + bus::AddressText(options_.address) +
                         "，成员 " + name_ + "）",
                     log::kGreen, "", "", "");
}

BusLink::~BusLink() { Stop(); }

void BusLink::Stop() { consumer_->Stop(); }

void BusLink::Deliver(std::vector<bus::Entry>&& entries) {
  // The consumer's thread: decode here, in stream order, as a relay connection does.
  auto batch = std::make_shared<gateway::EventBatch>();
  for (const bus::Entry& entry : entries) {
    accounts::BotPtr bot = parts_.bots.FindByAppId(entry.appid);
    if (!bot) {
      // Removed from this host since the read: another host (or none) is its consumer now.
      parts_.run_log.Log("总线",
                         "机器人 " + entry.appid + " 已不在本机，事件 " + entry.id + " 被跳过",
                         log::kRed, "", "", "");
      continue;
    }
    parts_.decoder.Decode(entry.frame, *bot, *batch);
  }
  auto done = std::make_shared<std::vector<bus::Entry>>(std::move(entries));
  const bool posted = parts_.event_pool.Post([this, batch, done] {
    for (std::size_t i = 0; i < batch->size(); ++i) {
      try {
        parts_.deliver((*batch)[i]);
      } catch (...) {
        support::ReportCaught(
            [this](std::string line) {
              parts_.run_log.Log("错误", std::move(line), log::kRed, "", "", "");
            },
            "事件分发出错：");
      }
    }
    for (const bus::Entry& entry : *done) consumer_->Ack(entry);
  });
  // Refused only while the pool stops: the entries stay pending and another host claims them.
  (void)posted;
}

}  // namespace ruda::shell
