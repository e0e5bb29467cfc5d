#pragma once

// OneBot v11 messages: a list of segments, each a type and its data (key → text, in order), and
// their two wire forms — the CQ-code string ("text[CQ:face,id=178]more") and the array of
// {"type":…,"data":{…}} objects.
//
// Every function here is pure and total: any input, however malformed, gives a value (a CQ code
// that does not parse stays literal text), so they can be fed hostile text and fuzzed. Safe on
// any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruda::support {
class JsonDocument;
}

namespace ruda::onebot {

struct Segment {
  std::string type;
  std::vector<std::pair<std::string, std::string>> data;

  // The value of key, "" when absent.
  std::string_view Get(std::string_view key) const;
  bool operator==(const Segment&) const = default;
};

using Message = std::vector<Segment>;

// A text segment (data "text").
Segment TextSegment(std::string text);
// Appends a text segment, merged into the last one when that is text too; empty text adds nothing.
void AppendText(Message& message, std::string_view text);

// The segment types the bridge knows with the data keys it reads and writes for each, in the
// order they are written. Types outside this table still pass through CQ strings with all their
// parameters; from arrays they keep their type only.
struct SegmentType {
  std::string_view type;
  std::span<const std::string_view> keys;
};
std::span<const SegmentType> KnownSegmentTypes();

// The standard's escaping: & [ ] become &amp; &#91; &#93;, and inside a CQ parameter value
// (in_value) the comma becomes &#44; as well.
std::string EscapeCq(std::string_view text, bool in_value);
// The reverse, in one pass from the left (so "&amp;#91;" gives "&#91;"); an entity not listed is
// left as it stands. &#44; is only resolved in values (in_value), as only they escape it.
std::string UnescapeCq(std::string_view text, bool in_value);

// A CQ string as segments. "[CQ:" starts a code that ends at the first "]"; its function name is
// what stands before the first ","; each ","-separated parameter is split at its first "=".
// A code that does not close, holds a "[" before its "]", has an empty or odd name, or a
// parameter without "=" or whose name is not a plain name, is literal text.
Message ParseCqString(std::string_view text);
// Segments as a CQ string: text escaped, every other segment as a CQ code of its data in order.
std::string ToCqString(const Message& message);

// Segments as the array form, appended to out as compact JSON.
void AppendArrayJson(const Message& message, std::string& out);
std::string ToArrayJson(const Message& message);

// The "message" value of an action at path in doc: a string (a CQ string, or plain text when
// auto_escape), an array of segment objects, or one segment object. False, with error set, when
// the value is none of those or a segment has no type; segments of unknown types keep their type
// only (the array form's data keys cannot be listed), so later stages can name them.
bool ReadMessage(const support::JsonDocument& doc, std::string_view path, bool auto_escape,
                 Message& out, std::string& error);

}  // namespace ruda::onebot
