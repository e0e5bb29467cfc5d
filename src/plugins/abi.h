#pragma once

// The host's side of the Bee plug-in ABI: the exports a plug-in may have, their C types, and the
// table of resolved export addresses kept per loaded module. Texts crossing the ABI are GBK,
// NUL-terminated; the host copies a returned text at once.

#include <array>
#include <cstdint>
#include <string_view>

namespace ruda::plugins {

enum class Export : int {
  kInit = 0,        // Bee_初始化: init document -> JSON text {"name","ver","author","text"}
  kEnabled,         // Bee_插件被启用
  kDisabled,        // Bee_插件被禁用
  kUnloaded,        // Bee_插件被卸载
  kSettings,        // Bee_插件设置
  kChannelMessage,  // Bee_收到频道消息 (payload, guild, channel, form, msg, msg_id)
  kChannelEvent,    // Bee_收到频道事件 (payload, guild, channel, form, operator, type, msg)
  kChannelDirect,   // Bee_收到频道私信 (payload, guild, channel, form, msg, msg_id)
  kCommonEvent,     // Bee_收到通常事件 (payload, group, form, operator, type, msg)
  kPrivateMessage,  // Bee_收到私聊消息 (payload, form, msg, msg_id)
  kGroupMessage,    // Bee_收到群聊消息 (payload, group, form, msg, msg_id)
  kCount_,
};
inline constexpr int kExportCount = static_cast<int>(Export::kCount_);

// UTF-8 export names in Export order. A module is searched for each name as UTF-8 first, then as
// its GBK bytes (plug-ins built on Windows tool chains spell their exports in the code page).
std::string_view ExportName(Export which);

// Export types. The lifecycle exports' results are never read.
using InitFunction = const char* (*)(const char* init_document);
using LifecycleFunction = std::int32_t (*)(const char* init_document);
using Event4Function = std::int32_t (*)(const char*, const char*, const char*, const char*);
using Event5Function = std::int32_t (*)(const char*, const char*, const char*, const char*,
                                        const char*);
using Event6Function = std::int32_t (*)(const char*, const char*, const char*, const char*,
                                        const char*, const char*);
using Event7Function = std::int32_t (*)(const char*, const char*, const char*, const char*,
                                        const char*, const char*, const char*);

// The API entry plug-ins call: command text in, result text out (both GBK).
using ApiFunction = const char* (*)(const char* command);

// Addresses of one module's exports, resolved once when the module is loaded; null where the
// module lacks the export.
struct ExportTable {
  std::array<void*, kExportCount> address{};

  void* Get(Export which) const { return address[static_cast<int>(which)]; }
  bool Has(Export which) const { return Get(which) != nullptr; }
};

}  // namespace ruda::plugins
