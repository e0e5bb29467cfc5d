#include "gateway/reconnect_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ruda::gateway {
namespace {

using Action = CloseAction;

// Close codes of the platform's gateway after which the same identity would only be refused again.
// The others (4006, 4007, 4008, 4009, 4900-4913, plain closes) are worth an Identify and a Resume.
constexpr CloseRule kCloseRules[] = {
    {4001, Action::kRefused, "无效的操作码（opcode）"},
    {4002, Action::kRefused, "无效的数据（payload）"},
    {4004, Action::kRefused, "鉴权失败（令牌无效或已过期）"},
    {4010, Action::kRefused, "无效的分片（shard）"},
    {4011, Action::kRefused, "连接的频道过多，需要分片"},
    {4012, Action::kRefused, "无效的版本（version）"},
    {4013, Action::kRefused, "无效的订阅事件（intents）"},
    {4014, Action::kRefused, "订阅事件没有权限（intents）"},
    {4914, Action::kFatal, "机器人已下架，只能连接沙箱环境"},
    {4915, Action::kFatal, "机器人已被封禁"},
};

}  // namespace

std::chrono::milliseconds BackoffWait(const Backoff& policy, int failures, double random) {
  if (failures < 1) return std::chrono::milliseconds(0);
  const double longest = static_cast<double>(std::max<std::int64_t>(policy.longest.count(), 1));
  double wait = static_cast<double>(std::max<std::int64_t>(policy.first.count(), 1));
  // Grown step by step, so a long outage cannot overflow the product.
  for (int i = 1; i < failures && wait < longest; ++i) wait *= std::max(policy.growth, 1.0);
  wait = std::min(wait, longest);
  const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
  wait *= 1.0 - jitter * std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(std::max<std::int64_t>(std::llround(wait), 1));
}

std::span<const CloseRule> CloseRules() { return kCloseRules; }

CloseRule CloseRuleFor(int code) {
  for (const CloseRule& rule : kCloseRules) {
    if (rule.code == code) return rule;
  }
  return CloseRule{code, Action::kRetry, {}};
}

bool AttemptLog::Admit(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
  recent_.push_back(now);
  return static_cast<int>(recent_.size()) <= budget_;
}

}  // namespace ruda::gateway
