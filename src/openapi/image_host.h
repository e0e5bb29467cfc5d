#pragma once

// Image hosting: a picture or video handed to an outside file-sharing service, which gives back
// an address anyone (the platform included) can fetch it from. The service's configuration comes
// from the "imagehost" endpoint (path /api/bee/imgupload/): the upload host's domain and whether
// uploads go through its presigned proxy. Because a user's file leaves for an outside service,
// nothing is sent while that endpoint is not set.
//
// Any thread; blocks the calling thread for its requests, holds no lock.

#include <string>
#include <string_view>

#include "openapi/convention.h"

namespace ruda::openapi {

// The hosted address of a local file or of an address's content ("://"); "" on every failure
// (unset endpoint, unreadable source, a type that is neither a picture nor taken for a video, no
// domain, upload refused, a file outside the context's file reach). With the endpoint unset it
// writes the red line that says so, under the plug-in's name.
std::string HostFile(const Services& services, const CallContext& context, std::string_view source);

// The same for bytes in memory. The type is sniffed from the first 16 bytes; a file of no known
// type goes up as "video/mp4" under a ".mp4" name, a known type that is not a picture is refused.
std::string HostBytes(const Services& services, std::string_view plugin_name,
                      std::string_view bytes);

}  // namespace ruda::openapi
