#pragma once

// Group and private-chat (C2C) messages: text with an image, markdown, ark cards, button
// messages and recalls, sent to /v2/groups/{group_openid} and /v2/users/{openid}.
//
// Any thread; each command runs synchronously on the calling thread and holds no lock across
// its requests.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "openapi/convention.h"

namespace ruda::openapi {

// True for the command numbers this family carries out.
bool IsGroupCommand(int number);

// Carries out one command. arguments: argument 1 (the plug-in and bot reference) onward, as the
// dispatcher padded them. Returns the message id on success, the platform's "message" on
// failure, and an empty text for recalls and for a number outside this family.
std::string RunGroupCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments);

// Where a message goes: a group, or one user in a private chat; media are uploaded for one of
// them.
enum class MediaScene { kGroup, kUser };
// Uploads an image (file_type 1), a video (2), a voice (3) or a file (4) for a later message to
// `target` and returns the upload's "file_info" ("" when the upload failed). source: an address
// when it contains "://", else a local file, read whole and, when delete_after_read, deleted
// right after it was read (an unreadable file goes up empty). context.bot must be set. nullopt,
// with nothing uploaded, when the context's file reach refuses the file (see SourceBytes).
std::optional<std::string> UploadMedia(const Services& services, const CallContext& context,
                                       MediaScene scene, std::string_view target, int file_type,
                                       std::string_view source, bool delete_after_read);

// How an upload carries its file.
enum class UploadForm {
  kData,  // "file_data": the Base64 of the given bytes
  kUrl,   // "url": the given address, for the platform to fetch
};
// The upload itself. Returns the platform's answer as it came (UTF-8 JSON, empty when the request
// failed); its "file_info" is what a message carries.
std::string UploadMediaAnswer(const Services& services, const accounts::BotRecord& bot,
                              MediaScene scene, std::string_view target, int file_type,
                              UploadForm form, std::string_view payload);
// The "file_info" of an upload's answer ("" when it has none).
std::string FileInfo(std::string_view answer);

}  // namespace ruda::openapi
