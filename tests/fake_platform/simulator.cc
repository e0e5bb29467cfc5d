/*
 * Builds lifelike message events from the built-in frames fixture and turns recorded requests into
 * readable text. MessageEvent maps the scene to an event type through kTypes and takes the first
 * fixture frame of that type through FixtureEvent. It then replaces the content, timestamp and id,
 * and for channels the sequence fields as well. DescribeRequest prints a body as indented JSON
 * through PrettyJson and the recursive Pretty, gives only the type and size for a multipart body,
 * and prints any other body as it is. IsPlumbing lets a caller skip the token endpoint and
 * WebSocket upgrades.
 */
#include "simulator.h"

#include <boost/json.hpp>
#include <chrono>
#include <ctime>

namespace ruda::fake {
namespace json = boost::json;
namespace {

// Indexed by the underlying value of SimulatedScene, so the order must stay kGroup, kPrivate,
// kChannel.
constexpr std::string_view kTypes[] = {"GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE",
                                       "AT_MESSAGE_CREATE"};

// The fixture's first event of the type, as an object.
json::object FixtureEvent(std::string_view type) {
  // The fixture is one JSON frame per line; each line is parsed alone.
  const std::string_view text = FramesFixture();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    json::error_code ec;
    json::value frame = json::parse(text.substr(start, end - start), ec);
    // Moves past the newline; after a last line with no newline, start becomes size + 1 and the
    // loop ends.
    start = end + 1;
    // Blank lines, lines that do not parse and lines that are not objects are skipped rather than
    // failing.
    if (ec || !frame.is_object()) continue;
    json::object& object = frame.as_object();
    const json::value* t = object.if_contains("t");
    const json::value* d = object.if_contains("d");
    if (t != nullptr && t->is_string() && t->as_string() == type && d != nullptr &&
        d->is_object()) {
      return d->as_object();
    }
  }
  // With no frame of the type, MessageEvent still builds an event holding only the fields it sets
  // itself.
  return {};
}

// Now as the platform writes it: "2025-09-08T23:13:34+08:00".
std::string PlatformTime() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out = text;
  // strftime's %z gives "+0800" with no colon; putting one before the last two characters makes
  // "+08:00". The size check keeps a short result from being cut.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");  // +0800 -> +08:00
  return out;
}

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Each member or element goes on its own line, one level deeper than its container; empty
// containers stay on one line as {} or [].
void Pretty(std::string& out, const json::value& value, int level) {
  if (value.is_object()) {
    const json::object& object = value.as_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : object) {
      if (!first) out += ",\n";
      first = false;
      Indent(out, level + 1);
      // The key is serialized as a JSON string so quotes and control characters in it are escaped.
      out += json::serialize(json::string(member.key()));
      out += ": ";
      Pretty(out, member.value(), level + 1);
    }
    out += "\n";
    Indent(out, level);
    out += "}";
  } else if (value.is_array()) {
    const json::array& array = value.as_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ",\n";
      Indent(out, level + 1);
      Pretty(out, array[i], level + 1);
    }
    out += "\n";
    Indent(out, level);
    out += "]";
  } else {
    // Strings, numbers, booleans and null are written in compact JSON form.
    out += json::serialize(value);
  }
}

}  // namespace

std::optional<SimulatedScene> SceneNamed(std::string_view word) {
  if (word == "group") return SimulatedScene::kGroup;
  if (word == "private") return SimulatedScene::kPrivate;
  if (word == "channel") return SimulatedScene::kChannel;
  return std::nullopt;
}

std::pair<std::string, std::string> MessageEvent(SimulatedScene scene, std::string_view text,
                                                 int number) {
  const std::string_view type = kTypes[static_cast<int>(scene)];
  json::object d = FixtureEvent(type);
  std::string content(text);
  if (scene == SimulatedScene::kGroup) {
    // The platform leaves a blank where the bot was mentioned.
    content = " " + content;
  } else if (scene == SimulatedScene::kChannel) {
    // A channel message reaches the bot when it is mentioned.
    std::string bot_id;
    // The first mention's id is taken as the bot's; with no usable mention the content goes out
    // without one.
    if (const json::value* mentions = d.if_contains("mentions");
        mentions != nullptr && mentions->is_array() && !mentions->as_array().empty()) {
      if (const json::value* id = mentions->as_array()[0].as_object().if_contains("id");
          id != nullptr && id->is_string()) {
        bot_id = id->as_string();
      }
    }
    // For example, with bot id "123" and text "hi" the content is "<@!123> hi".
    if (!bot_id.empty()) content = "<@!" + bot_id + "> " + content;
  }
  d["content"] = content;
  d["timestamp"] = PlatformTime();
  if (scene == SimulatedScene::kChannel) {
    // With number 5 a channel event gets id "08sim5", seq 5 and seq_in_channel "5".
    d["id"] = "08sim" + std::to_string(number);
    d["seq"] = number;
    d["seq_in_channel"] = std::to_string(number);
  } else {
    d["id"] = "ROBOT1.0_sim_" + std::to_string(number);
  }
  return {std::string(type), json::serialize(d)};
}

std::optional<std::string> PrettyJson(std::string_view text) {
  json::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec) return std::nullopt;
  std::string out;
  Pretty(out, value, 0);
  return out;
}

std::string DescribeRequest(const RecordedRequest& request) {
  std::string out = request.method + " " + request.target + "\n";
  if (request.body.empty()) return out;
  // A JSON body is tried first; a multipart body is summarised by its content type and byte count
  // instead of being printed.
  if (std::optional<std::string> pretty = PrettyJson(request.body)) {
    out += *pretty;
  } else if (request.Header("Content-Type").starts_with("multipart/")) {
    out += "(" + request.Header("Content-Type") + ", " + std::to_string(request.body.size()) +
           " bytes)";
  } else {
    out += request.body;
  }
  out += "\n";
  return out;
}

bool IsPlumbing(const RecordedRequest& request) {
  // Upgrade requests are recognised only by a non-empty Upgrade header, whatever their target.
  return request.target.find("getAppAccessToken") != std::string::npos ||
         !request.Header("Upgrade").empty();
}

}  // namespace ruda::fake
