/*
 * Converts message content between the platform's marked-up text and OneBot segments, in both
 * directions. FromPlatformContent scans the content for spans from '<' to the next '>', lets
 * TagSegment decide whether each span is markup it knows, unescapes the text between recognised
 * tags, and appends one segment per attachment. ToPlatformContent walks the segments in order.
 * Text is escaped, at and reply segments are resolved through the IdLookup callbacks, and media
 * goes through SegmentMedia. Every segment that is not sent is listed in skipped with a reason.
 * Both directions share kEntities.
 */
#include "onebot/platform_content.h"

#include <string>

namespace ruda::onebot {
namespace {

// Escaping and unescaping use these same three pairs. Unescaping is a single pass, so "&amp;lt;"
// becomes "&lt;" and not "<".
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};

std::string UnescapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // An '&' that starts none of the three entities is copied as it stands, so "&quot;" stays
  // "&quot;".
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// The text between prefix and suffix when tag is exactly prefix + value + suffix with a value
// that is not empty and holds no quote or blank (ids never do).
bool Between(std::string_view tag, std::string_view prefix, std::string_view suffix,
             std::string_view& value) {
  // The size test keeps the value non-empty and stops prefix and suffix from overlapping. For
  // example, "<@>" is 3 characters, not more than 2+1, so it is rejected.
  if (tag.size() <= prefix.size() + suffix.size() || !tag.starts_with(prefix) ||
      !tag.ends_with(suffix)) {
    return false;
  }
  value = tag.substr(prefix.size(), tag.size() - prefix.size() - suffix.size());
  // A value with a quote or blank fails, so "<@a b>" stays text.
  return value.find_first_of("\" \t\r\n") == std::string_view::npos;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of attribute name (name="value" or name=value) inside a face tag.
std::string_view Attribute(std::string_view tag, std::string_view name) {
  std::size_t pos = 0;
  // A match counts only where the name opens the tag or follows '<' or ','. Otherwise pos has
  // already moved past the name, and the search goes on from there.
  while ((pos = tag.find(name, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || tag[pos - 1] == '<' || tag[pos - 1] == ',';
    pos += name.size();
    if (!starts || pos >= tag.size() || tag[pos] != '=') continue;
    std::string_view rest = tag.substr(pos + 1);
    // A quoted value runs to the next quote, or to the end of the tag when there is none. An
    // unquoted value ends at ',' or '>', so "<faceType=1,faceId=14>" gives "14".
    if (rest.starts_with('"')) {
      rest.remove_prefix(1);
      return rest.substr(0, rest.find('"'));
    }
    return rest.substr(0, rest.find_first_of(",>"));
  }
  return {};
}

Segment At(std::string qq) { return Segment{"at", {{"qq", std::move(qq)}}}; }

// One markup tag ("<…>", brackets included) as a segment; false when it is none the platform
// writes.
bool TagSegment(std::string_view tag, const UserRef& user_ref, Segment& out) {
  std::string_view value;
  // The platform writes the everyone mention with and without a space before "/>"; both spellings
  // are accepted.
  if (tag == "<qqbot-at-everyone />" || tag == "<qqbot-at-everyone/>") {
    out = At("all");
    return true;
  }
  // "<@!" is chosen before "<@" when present, so "<@!abc>" yields "abc" and not "!abc". Without a
  // user_ref the raw id is used as qq.
  if (Between(tag, "<qqbot-at-user id=\"", "\" />", value) ||
      Between(tag, "<qqbot-at-user id=\"", "\"/>", value) ||
      Between(tag, tag.starts_with("<@!") ? "<@!" : "<@", ">", value)) {
    out = At(user_ref ? user_ref(value) : std::string(value));
    return true;
  }
  // Only digit ids become faces; "<emoji:x>" stays text.
  if (Between(tag, "<emoji:", ">", value) && IsDigits(value)) {
    out = Segment{"face", {{"id", std::string(value)}}};
    return true;
  }
  if (tag.starts_with("<faceType=")) {
    const std::string_view id = Attribute(tag, "faceId");
    // A face tag without a digit faceId is no segment, so the whole tag stays text.
    if (!IsDigits(id)) return false;
    out = Segment{"face", {{"id", std::string(id)}}};
    return true;
  }
  return false;
}

std::string WithScheme(std::string_view url) {
  if (url.empty() || url.find("://") != std::string_view::npos) return std::string(url);
  return "https://" + std::string(url);
}

std::string_view AttachmentType(std::string_view content_type) {
  // Both MIME prefixes and bare words are matched. Any other content type, "file" included, maps
  // to "file".
  if (content_type.starts_with("image/") || content_type == "image") return "image";
  if (content_type.starts_with("video/") || content_type == "video") return "video";
  if (content_type == "voice" || content_type.starts_with("audio/")) return "record";
  return "file";
}

std::string EscapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool escaped = false;
    for (const auto& [entity, character] : kEntities) {
      if (c == character) {
        out += entity;
        escaped = true;
        break;
      }
    }
    if (!escaped) out += c;
  }
  return out;
}

struct MediaType {
  std::string_view segment;
  int file_type;
};
constexpr MediaType kMediaTypes[] = {{"image", 1}, {"video", 2}, {"record", 3}, {"file", 4}};

// The media of a segment, or why it has none.
bool SegmentMedia(const Segment& segment, int file_type, OutgoingMedia& out, std::string& why) {
  // file_type is set even when the segment is then refused.
  out.file_type = file_type;
  // "file" names the file; a received segment carries its address in "url" as well.
  std::string_view source = segment.Get("file");
  if (source.empty() || (!source.starts_with("http") && !source.starts_with("base64://"))) {
    if (const std::string_view url = segment.Get("url"); !url.empty()) source = url;
  }
  if (source.starts_with("base64://")) {
    out.data = std::string(source.substr(9));
  } else if (source.starts_with("http://") || source.starts_with("https://")) {
    out.url = std::string(source);
  } else {
    why = segment.type + ": only http(s) addresses and base64:// data are sent, not \"" +
          std::string(source) + "\"";
    return false;
  }
  if (file_type == 4) {
    out.file_name = std::string(segment.Get("name"));
    if (out.file_name.empty() && !segment.Get("file").starts_with("base64://")) {
      const std::string_view file = segment.Get("file");
      out.file_name = std::string(file.substr(file.rfind('/') + 1));
    }
  }
  return true;
}

}  // namespace

OutgoingMessage ToPlatformContent(const Message& message, const IdLookup& user_openid,
                                  const IdLookup& message_id) {
  OutgoingMessage out;
  for (const Segment& segment : message) {
    if (segment.type == "text") {
      out.content += EscapeEntities(segment.Get("text"));
      continue;
    }
    if (segment.type == "at") {
      const std::string_view qq = segment.Get("qq");
      if (qq == "all") {
        out.content += "<qqbot-at-everyone />";
        continue;
      }
      // A missing callback counts as an unknown user: the segment is skipped and nothing goes into
      // content.
      const std::string openid = user_openid ? user_openid(qq) : std::string();
      if (openid.empty()) {
        out.skipped.push_back("at: no user " + std::string(qq));
      } else {
        out.content += "<qqbot-at-user id=\"" + openid + "\" />";
      }
      continue;
    }
    if (segment.type == "reply") {
      const std::string id = message_id ? message_id(segment.Get("id")) : std::string();
      if (id.empty()) {
        out.skipped.push_back("reply: no message " + std::string(segment.Get("id")));
      } else {
        // With several reply segments, the last one wins.
        out.reply_to = id;
      }
      continue;
    }
    const MediaType* media = nullptr;
    // The loop does not break; the segment names are distinct, so at most one matches.
    for (const MediaType& type : kMediaTypes) {
      if (type.segment == segment.type) media = &type;
    }
    if (media == nullptr) {
      out.skipped.push_back(segment.type + ": not sent to the platform");
      continue;
    }
    OutgoingMedia item;
    std::string why;
    if (SegmentMedia(segment, media->file_type, item, why)) {
      out.media.push_back(std::move(item));
    } else {
      out.skipped.push_back(std::move(why));
    }
  }
  return out;
}

Message FromPlatformContent(std::string_view content, std::span<const Attachment> attachments,
                            const UserRef& user_ref) {
  Message out;
  // literal marks where text not yet emitted starts, and open is where the search for '<' resumes.
  // After a span that is not a tag, open moves one character on. In "a < b <@1>", the span "< b
  // <@1>" fails, and the search then finds "<@1>".
  std::size_t literal = 0;
  std::size_t open = 0;
  while ((open = content.find('<', open)) != std::string_view::npos) {
    const std::size_t close = content.find('>', open);
    // With no closing '>', the rest of the content is text.
    if (close == std::string_view::npos) break;
    Segment segment;
    if (!TagSegment(content.substr(open, close - open + 1), user_ref, segment)) {
      ++open;
      continue;
    }
    // Text is unescaped only after the tags are split off. An escaped "&lt;" therefore never forms
    // a tag, since the platform writes literal '<' that way.
    AppendText(out, UnescapeEntities(content.substr(literal, open - literal)));
    out.push_back(std::move(segment));
    literal = open = close + 1;
  }
  AppendText(out, UnescapeEntities(content.substr(literal)));
  for (const Attachment& attachment : attachments) {
    std::string url = WithScheme(attachment.url);
    Segment segment{std::string(AttachmentType(attachment.content_type)), {}};
    // file holds the file name, or the address when the name is empty. url is added only when
    // there is an address.
    segment.data.emplace_back("file", attachment.filename.empty() ? url : attachment.filename);
    if (!url.empty()) segment.data.emplace_back("url", std::move(url));
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace ruda::onebot
