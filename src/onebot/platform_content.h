#pragma once

// A platform message's content as OneBot segments. The platform writes mentions, faces and
// emojis as markup inside the content text (`<@!id>`, `<qqbot-at-user id="…" />`,
// `<qqbot-at-everyone />`, `<faceType=1,faceId="14",ext="…">`, `<emoji:14>`) and the literal
// characters & < > as &amp; &lt; &gt;; pictures, voice, video and files come as attachments.
//
// Pure functions, safe on any thread; markup that does not parse stays text.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "onebot/segment.h"

namespace ruda::onebot {

struct Attachment {
  std::string content_type;  // "image/png", "voice", "video/mp4", "file", …
  std::string filename;
  std::string url;  // may lack its scheme
};

// What an at-segment's qq holds for a mentioned user: the OneBot number of a group member's
// openid (the bot's id map), or a channel user's id as it stands.
using UserRef = std::function<std::string(std::string_view id)>;

// Content then attachments as segments: at (qq = user_ref of the user, or "all"), face, text, and
// per attachment image, record (voice), video or file, with file = the file name (the address
// when there is none) and url = the address, "https://" put in front when it has no scheme.
Message FromPlatformContent(std::string_view content, std::span<const Attachment> attachments,
                            const UserRef& user_ref);

}  // namespace ruda::onebot
