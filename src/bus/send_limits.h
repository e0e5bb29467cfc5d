#pragma once

// Send limits shared by every host of the bus: token buckets kept in Redis and taken by one Lua
// script, so that all hosts together stay within the platform's limits. A send takes one token
// from each bucket that applies to it at once (all or none):
//   - its guild channel: 5 messages per second;
//   - its inbound message (a passive reply's "msg_id"): 5 replies, for an hour;
//   - the global bucket, when a rate is set.
// When the platform answers "too many" a bucket is held for everyone for a while (BackOff).
//
// Any thread (each call borrows one of a few connections). Nothing throws. Redis being
// unreachable does not stop sending: the platform still enforces its limits, and Acquire answers
// kUnavailable so the caller can log it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus/redis.h"

namespace ruda::bus {

inline constexpr double kChannelRate = 5;     // messages per second per guild channel
inline constexpr int kRepliesPerMessage = 5;  // replies per inbound message
inline constexpr auto kReplyWindow = std::chrono::hours(1);

struct SendTarget {
  std::string channel;  // guild channel id; "" when the send is not to a channel
  std::string msg_id;   // the inbound message replied to; "" for none
};

enum class Grant {
  kGranted,
  kTimedOut,     // a bucket stayed empty for the whole wait
  kExhausted,    // a bucket that never refills is empty (the replies of one message)
  kUnavailable,  // Redis could not be asked; the send goes ahead
};

class SendLimits {
 public:
  explicit SendLimits(BusOptions options);
  ~SendLimits();

  // Waits up to the bound for a token of every bucket of the target.
  Grant Acquire(const SendTarget& target);
  // Holds the target's rate buckets (its channel and the global one) for everyone.
  void BackOff(const SendTarget& target, std::chrono::milliseconds hold);

  std::chrono::milliseconds wait_bound() const { return options_.send_wait; }

 private:
  struct Bucket {
    std::string key;
    double rate;  // tokens per second; 0: never refills
    int burst;
    std::chrono::milliseconds lifetime;
  };
  std::vector<Bucket> BucketsOf(const SendTarget& target, bool rate_only) const;
  std::unique_ptr<Connection> Borrow();
  void Return(std::unique_ptr<Connection> connection);

  const BusOptions options_;
  const Keys keys_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace ruda::bus
