/*
 * Gives each reply to a message id a rising per-id index under one mutex, and keeps the bus send
 * limits, which are set once by EnableBus. It also tracks whether an outage of the limits has
 * already been reported.
 */
#include "openapi/send_policy.h"

namespace ruda::openapi {
namespace {

constexpr auto kReplyWindow = std::chrono::hours(1);
constexpr auto kPrunePeriod = std::chrono::minutes(1);

}  // namespace

void SendPolicy::EnableBus(const bus::BusOptions& options) {
  limits_ = std::make_unique<bus::SendLimits>(options);
}

std::string SendPolicy::NextReplySequence(std::string_view msg_id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(lock_);
  // Pruning runs at most once a minute and drops the ids first seen more than an hour ago.
  if (now >= next_prune_) {
    std::erase_if(replies_,
                  [&](const auto& item) { return now - item.second.first > kReplyWindow; });
    next_prune_ = now + kPrunePeriod;
  }
  auto [it, added] = replies_.try_emplace(std::string(msg_id));
  // Only a new id records its first time; the first reply's index is 1.
  if (added) it->second.first = now;
  return std::to_string(++it->second.last);
}

bool SendPolicy::FirstUnavailable() {
  std::lock_guard lock(lock_);
  if (unavailable_reported_) return false;
  unavailable_reported_ = true;
  return true;
}

void SendPolicy::Available() {
  std::lock_guard lock(lock_);
  unavailable_reported_ = false;
}

}  // namespace ruda::openapi
