#pragma once

// The publish sink over the bus: each dispatch is appended to its bot's Redis stream by a
// bus::Publisher, which de-duplicates event ids for the whole group of receivers and keeps the
// receiver's I/O thread from ever waiting on Redis (see bus/publisher.h).

#include <memory>

#include "bus/publisher.h"
#include "gateway/webhook/publish_sink.h"

namespace ruda::gateway::webhook {

// Its thread starts at once; it connects to Redis with the first dispatch.
std::unique_ptr<PublishSink> MakeBusSink(bus::PublisherOptions options);

}  // namespace ruda::gateway::webhook
