#pragma once

// The API entry: the one host function whose address plug-ins receive (as decimal text in the
// "api" member of the init document and of every event payload). It reaches the host through a
// single pointer set at start-up.

#include <string>

namespace ruda::plugins {

class PluginHost;

// Sets (or with nullptr clears) the host the API entry runs commands on. Call at start-up before
// any plug-in is loaded, and clear it before the host is destroyed; the host must stay alive
// while a plug-in may still be inside the entry.
void SetApiHost(const PluginHost* host);
const PluginHost* ApiHost();

// The API entry's address as decimal text (in an isolated plug-in's process, that process's own
// entry).
std::string ApiEntryAddressText();

}  // namespace ruda::plugins

// The entry itself (platform C convention). command: GBK text, NUL-terminated; null is an empty
// text. Returns a GBK text owned by the host, valid until the same thread's next call of the
// entry. Any thread, several at once; never throws; an empty text when no host is set.
extern "C" const char* RudaPluginApi(const char* command);
