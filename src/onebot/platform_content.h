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
#include <vector>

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

// The other way: what a message to send becomes on the platform.
struct OutgoingMedia {
  int file_type = 0;      // the platform's: 1 image, 2 video, 3 voice, 4 file
  std::string url;        // http(s) address, or empty when data is given
  std::string data;       // base64 of the file itself ("base64://…" segments)
  std::string file_name;  // for files
};
struct OutgoingMessage {
  std::string content;  // text with the platform's mention markup
  std::vector<OutgoingMedia> media;
  std::string reply_to;  // the answered message's platform id, from a reply segment
  // Segments left out, each with why (an unknown type, a file the bridge will not read, …).
  std::vector<std::string> skipped;
};

// Looks a OneBot number (the text of an at-segment's qq or a reply's id) up as the platform's
// id; "" when there is none.
using IdLookup = std::function<std::string(std::string_view number)>;

// A message as platform content: text escaped (& < > as entities), at-segments as
// <qqbot-at-user id="…" /> (or <qqbot-at-everyone />), image, record, video and file as media from
// an http(s) address or base64 data, a reply as the message answered. Files named by a local
// path (file://, a bare path) are never read: a client must not pick files of this machine.
OutgoingMessage ToPlatformContent(const Message& message, const IdLookup& user_openid,
                                  const IdLookup& message_id);

}  // namespace ruda::onebot
