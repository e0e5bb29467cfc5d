/*
 * Converts messages between segments, CQ strings and the array JSON. The kTypes table decides
 * which data keys ReadSegmentObject takes from JSON objects; kEntities drives both escaping and
 * unescaping. ParseCqString scans for "[CQ:", parses each body with ParseCode and unescapes the
 * text between codes. Text from any source goes through AppendText, so neighbouring text merges
 * into one segment. ToCqString and AppendArrayJson write the two forms back.
 */
#include "onebot/segment.h"

#include "support/json.h"

namespace ruda::onebot {
namespace {

constexpr std::string_view kTextKeys[] = {"text"};
constexpr std::string_view kFaceKeys[] = {"id"};
constexpr std::string_view kAtKeys[] = {"qq", "name"};
constexpr std::string_view kImageKeys[] = {"file", "type", "url", "summary"};
constexpr std::string_view kRecordKeys[] = {"file", "magic", "url"};
constexpr std::string_view kVideoKeys[] = {"file", "url"};
constexpr std::string_view kFileKeys[] = {"file", "name", "url"};
constexpr std::string_view kReplyKeys[] = {"id"};

constexpr SegmentType kTypes[] = {
    {"text", kTextKeys},     {"face", kFaceKeys},   {"at", kAtKeys},     {"image", kImageKeys},
    {"record", kRecordKeys}, {"video", kVideoKeys}, {"file", kFileKeys}, {"reply", kReplyKeys},
};

struct Entity {
  std::string_view text;
  char character;
  bool value_only;
};
// value_only marks the comma, which is escaped and unescaped only inside CQ parameters.
constexpr Entity kEntities[] = {
    {"&amp;", '&', false},
    {"&#91;", '[', false},
    {"&#93;", ']', false},
    {"&#44;", ',', true},
};

constexpr std::string_view kCodeStart = "[CQ:";

// Function names as clients write them: letters, digits, "_", "-" and ".".
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The code between "[CQ:" and "]" (body), as a segment; false when it is malformed.
bool ParseCode(std::string_view body, Segment& out) {
  // Without a comma substr takes the whole body as the name and the code has no data.
  // "face,id=178" gives type face with id=178; "at,qq" fails for lack of "=".
  const std::size_t comma = body.find(',');
  const std::string_view name = body.substr(0, comma);
  if (!IsName(name)) return false;
  out.type.assign(name);
  out.data.clear();
  if (comma == std::string_view::npos) return true;
  std::string_view rest = body.substr(comma + 1);
  while (true) {
    const std::size_t next = rest.find(',');
    const std::string_view part = rest.substr(0, next);
    const std::size_t equals = part.find('=');
    // An empty parameter, as from "face,,id=1" or a trailing comma, has no "=" and fails the whole
    // code.
    if (equals == std::string_view::npos || !IsName(part.substr(0, equals))) return false;
    // Split at the first "=", so "url=a=b" keeps "a=b" as the value.
    out.data.emplace_back(UnescapeCq(part.substr(0, equals), true),
                          UnescapeCq(part.substr(equals + 1), true));
    if (next == std::string_view::npos) return true;
    rest = rest.substr(next + 1);
  }
}

// Index("message", 2) gives "message[2]", the path of one array element.
std::string Index(std::string_view path, int i) {
  std::string out(path);
  out += '[';
  out += std::to_string(i);
  out += ']';
  return out;
}

const SegmentType* FindType(std::string_view type) {
  for (const SegmentType& known : kTypes) {
    if (known.type == type) return &known;
  }
  return nullptr;
}

bool ReadSegmentObject(const support::JsonDocument& doc, const std::string& path, Message& out,
                       std::string& error) {
  Segment segment;
  segment.type = doc.GetText(path + ".type");
  if (segment.type.empty()) {
    error = "a message segment has no type";
    return false;
  }
  // Only listed keys are copied, in table order, and empty values are dropped; an unknown type
  // keeps its type alone.
  if (const SegmentType* known = FindType(segment.type)) {
    for (std::string_view key : known->keys) {
      std::string key_path = path + ".data.";
      key_path += key;
      std::string value = doc.GetText(key_path);
      if (!value.empty()) segment.data.emplace_back(key, std::move(value));
    }
  }
  // A text segment is merged into the preceding text rather than kept as its own segment.
  if (segment.type == "text") {
    AppendText(out, segment.Get("text"));
  } else {
    out.push_back(std::move(segment));
  }
  return true;
}

}  // namespace

std::string_view Segment::Get(std::string_view key) const {
  for (const auto& [k, v] : data) {
    if (k == key) return v;
  }
  return {};
}

Segment TextSegment(std::string text) { return Segment{"text", {{"text", std::move(text)}}}; }

void AppendText(Message& message, std::string_view text) {
  if (text.empty()) return;
  // Merges only into a text segment with exactly one data pair, so one carrying extra keys stays
  // separate.
  if (!message.empty() && message.back().type == "text" && message.back().data.size() == 1) {
    message.back().data[0].second += text;
    return;
  }
  message.push_back(TextSegment(std::string(text)));
}

std::span<const SegmentType> KnownSegmentTypes() { return kTypes; }

namespace {

// EscapeCq appended to out.
void AppendEscapedCq(std::string_view text, bool in_value, std::string& out) {
  // Most texts hold nothing to escape (an image address is hundreds of characters long).
  if (text.find_first_of(in_value ? "&[]," : "&[]") == std::string_view::npos) {
    out += text;
    return;
  }
  for (char c : text) {
    const Entity* entity = nullptr;
    for (const Entity& e : kEntities) {
      if (e.character == c && (in_value || !e.value_only)) entity = &e;
    }
    if (entity != nullptr) {
      out += entity->text;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string EscapeCq(std::string_view text, bool in_value) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedCq(text, in_value, out);
  return out;
}

std::string UnescapeCq(std::string_view text, bool in_value) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Entity* entity = nullptr;
    // The table is consulted only at "&"; the scan resumes after a matched entity, so "&amp;#91;"
    // gives "&" then "#91;" as it stands.
    if (text[i] == '&') {
      for (const Entity& e : kEntities) {
        if ((in_value || !e.value_only) && text.substr(i, e.text.size()) == e.text) entity = &e;
      }
    }
    if (entity != nullptr) {
      out += entity->character;
      i += entity->text.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

Message ParseCqString(std::string_view text) {
  Message out;
  std::size_t literal = 0;  // start of the text not yet added
  std::size_t pos = 0;
  while ((pos = text.find(kCodeStart, pos)) != std::string_view::npos) {
    const std::size_t body = pos + kCodeStart.size();
    // Searching for either bracket finds a "[" that comes before the closing "]".
    const std::size_t end = text.find_first_of("[]", body);
    if (end == std::string_view::npos) break;  // never closed: the rest is text
    Segment segment;
    if (text[end] == '[' || !ParseCode(text.substr(body, end - body), segment)) {
      // Resuming at the inner "[" lets "[CQ:a[CQ:face,id=1]" keep "[CQ:a" as text and still parse
      // the face code; after a bad code the scan moves past its "]".
      pos = text[end] == '[' ? end : end + 1;
      continue;  // stays literal; a "[" inside may start the next code
    }
    // literal still points past the last good code, so malformed codes skipped since then become
    // part of this text.
    AppendText(out, UnescapeCq(text.substr(literal, pos - literal), false));
    // A "[CQ:text,text=…]" code becomes plain text merged with its neighbours.
    if (segment.type == "text") {
      AppendText(out, segment.Get("text"));
    } else {
      out.push_back(std::move(segment));
    }
    literal = pos = end + 1;
  }
  AppendText(out, UnescapeCq(text.substr(literal), false));
  return out;
}

std::string ToCqString(const Message& message) {
  // Room for the text as it stands and a little for codes and entities, so that it grows once.
  std::size_t size = 0;
  for (const Segment& segment : message) {
    // Eight per segment covers "[CQ:" and "]", two per pair covers "," and "=", and an eighth more
    // leaves room for entities. One face segment with id=178 reserves 21 for its 16 characters.
    size += segment.type.size() + 8;
    for (const auto& [key, value] : segment.data) size += key.size() + value.size() + 2;
  }
  std::string out;
  out.reserve(size + size / 8);
  for (const Segment& segment : message) {
    if (segment.type == "text") {
      AppendEscapedCq(segment.Get("text"), false, out);
      continue;
    }
    out += kCodeStart;
    // Type, keys and values are escaped as values, so a comma in any of them becomes &#44;.
    AppendEscapedCq(segment.type, true, out);
    for (const auto& [key, value] : segment.data) {
      out += ',';
      AppendEscapedCq(key, true, out);
      out += '=';
      AppendEscapedCq(value, true, out);
    }
    out += ']';
  }
  return out;
}

void AppendArrayJson(const Message& message, std::string& out) {
  out += '[';
  bool first = true;
  for (const Segment& segment : message) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":";
    support::AppendJsonString(segment.type, out);
    out += ",\"data\":{";
    bool first_key = true;
    for (const auto& [key, value] : segment.data) {
      if (!first_key) out += ',';
      first_key = false;
      support::AppendJsonString(key, out);
      out += ':';
      support::AppendJsonString(value, out);
    }
    out += "}}";
  }
  out += ']';
}

std::string ToArrayJson(const Message& message) {
  std::string out;
  AppendArrayJson(message, out);
  return out;
}

bool ReadMessage(const support::JsonDocument& doc, std::string_view path, bool auto_escape,
                 Message& out, std::string& error) {
  out.clear();
  const std::string json = doc.Serialize(path);
  const std::string base(path);
  // The value is serialized only to see its JSON kind by the first character; empty or null counts
  // as missing.
  if (json.empty() || json == "null") {
    error = "the message is missing";
    return false;
  }
  switch (json.front()) {
    case '[':
      for (int i = 0, n = doc.Count(path); i < n; ++i) {
        // The first bad segment stops the read, leaving out partly filled.
        if (!ReadSegmentObject(doc, Index(base, i), out, error)) return false;
      }
      return true;
    case '{':
      return ReadSegmentObject(doc, base, out, error);
    case '"': {
      const std::string text = doc.GetText(path);
      if (auto_escape) {
        AppendText(out, text);
      } else {
        // Parsing replaces out; segments of any type named in the string keep all their
        // parameters.
        out = ParseCqString(text);
      }
      return true;
    }
    default:
      error = "the message is neither a string nor a list of segments";
      return false;
  }
}

}  // namespace ruda::onebot
