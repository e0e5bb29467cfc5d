#pragma once

// A platform message's content as OneBot segments. The platform writes mentions, faces and
// emojis as markup inside the content text (`<@!id>`, `<qqbot-at-user id="…" />`,
// `<qqbot-at-everyone />`, `<faceType=1,faceId="14",ext="…">`, `<emoji:14>`) and the literal
// characters & < > as &amp; &lt; &gt;; pictures, voice, video and files come as attachments.
//
// Pure functions, safe on any thread; markup that does not parse stays text.

#include <cstdint>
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

// The OneBot number of a user openid (the id map of the bot); 0 when it has none.
using UserNumber = std::function<std::int64_t(std::string_view openid)>;

// Content then attachments as segments: at (qq = the user's number, or "all"), face, text, and
// per attachment image, record (voice), video or file, with file = the file name (the address
// when there is none) and url = the address, "https://" put in front when it has no scheme.
Message FromPlatformContent(std::string_view content, std::span<const Attachment> attachments,
                            const UserNumber& user_number);

}  // namespace ruda::onebot
