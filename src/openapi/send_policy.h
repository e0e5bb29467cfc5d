#pragma once

// How sends behave when this host is one of several consuming the WebHook bus.
//
// An event that comes again after a host died between delivering it and acknowledging it is
// handled again, and its plug-ins reply again. In bus mode a reply's "msg_seq" is therefore the
// reply's index among the replies to its inbound message (1, 2, … per "msg_id"), the same on every
// host, so the platform refuses the repeated reply as a duplicate instead of posting it twice.
// Outside bus mode the time-based sequence stays (see NextSequence).
//
// In bus mode the sends also draw from the token buckets every host shares (bus/send_limits.h).
//
// Any thread. EnableBus before the first send.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bus/send_limits.h"

namespace ruda::openapi {

class SendPolicy {
 public:
  // Bus mode from now on, with the shared buckets of these options.
  void EnableBus(const bus::BusOptions& options);
  bool bus_mode() const { return limits_ != nullptr; }
  bus::SendLimits* limits() const { return limits_.get(); }

  // "1", "2", … : the index of this reply among the replies to msg_id. Indexes are kept for the
  // platform's longest passive-reply window (an hour).
  std::string NextReplySequence(std::string_view msg_id);

  // True the first time after the buckets could not be reached (one log line per outage);
  // a successful grant re-arms it.
  bool FirstUnavailable();
  void Available();

 private:
  struct Replies {
    int last = 0;
    std::chrono::steady_clock::time_point first;
  };
  std::unique_ptr<bus::SendLimits> limits_;
  std::mutex lock_;
  std::unordered_map<std::string, Replies> replies_;
  std::chrono::steady_clock::time_point next_prune_{};
  bool unavailable_reported_ = false;
};

}  // namespace ruda::openapi
