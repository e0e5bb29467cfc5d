/* echo: answers every group, private, channel and channel direct message with its own text, and
 * logs what it does.
 * A small, complete example of the plug-in interface (see bee_plugin.h). */
#include <stdio.h>
#include <stdlib.h>

#include "bee_plugin.h"

/* "回声" (echo) and its description, in GBK as every text crossing the interface. */
static const char kInitAnswer[] =
    "{\"name\":\"echo\",\"ver\":\"1.0\",\"author\":\"ruda\","
    "\"text\":\"\xbb\xd8\xc9\xf9\"}";

/* Runs one command; the result is copied into out (may be cut). */
static void run(const char* payload, int number, const char* const* arguments, size_t count,
                char* out, size_t out_size) {
  char api_text[32];
  char stack_buffer[1024];
  char* command = stack_buffer;
  size_t length;
  BeeApiEntry api;
  const char* result;
  if (out_size > 0) out[0] = '\0';
  if (!bee_json_member(payload, "api", api_text, sizeof(api_text))) return;
  api = bee_api_from_text(api_text);
  if (api == NULL) return;
  length = bee_join_command(stack_buffer, sizeof(stack_buffer), number, arguments, count);
  if (length >= sizeof(stack_buffer)) {
    command = (char*)malloc(length + 1);
    if (command == NULL) return;
    bee_join_command(command, length + 1, number, arguments, count);
  }
  result = api(command);
  if (out_size > 0) snprintf(out, out_size, "%s", result);
  if (command != stack_buffer) free(command);
}

static void log_line(const char* payload, const char* plugin_id, const char* text) {
  const char* arguments[2];
  char ignored[1];
  arguments[0] = plugin_id;
  arguments[1] = text;
  run(payload, BEE_LOG, arguments, 2, ignored, sizeof(ignored));
}

const char* bee_init(const char* init_document) {
  (void)init_document;
  return kInitAnswer;
}

/* Sends msg back to where it came from with command number (group, private, channel or channel
 * direct send), then logs what the platform answered (the new message's id, or its error
 * message) under the plug-in's name. */
static void answer(const char* payload, int number, const char* scene, const char* target,
                   const char* msg, const char* msg_id) {
  char plugin_id[32];
  char result[256];
  char line[512];
  const char* arguments[6];
  if (!bee_json_member(payload, "plugin_id", plugin_id, sizeof(plugin_id))) return;
  /* target openid, content, image (none), delete image, msg id; the optional tail is left out. */
  arguments[0] = plugin_id;
  arguments[1] = target;
  arguments[2] = msg;
  arguments[3] = "";
  arguments[4] = "0";
  arguments[5] = msg_id;
  run(payload, number, arguments, 6, result, sizeof(result));
  snprintf(line, sizeof(line), "echo %s %s -> %s", scene, target, result);
  log_line(payload, plugin_id, line);
}

int32_t bee_group_message(const char* payload, const char* group_id, const char* form_id,
                          const char* msg, const char* msg_id) {
  (void)form_id;
  answer(payload, BEE_SEND_GROUP, "group", group_id, msg, msg_id);
  return 0;
}

int32_t bee_private_message(const char* payload, const char* form_id, const char* msg,
                            const char* msg_id) {
  answer(payload, BEE_SEND_PRIVATE, "private", form_id, msg, msg_id);
  return 0;
}

int32_t bee_channel_message(const char* payload, const char* guild_id, const char* channel_id,
                            const char* form_id, const char* msg, const char* msg_id) {
  (void)guild_id;
  (void)form_id;
  answer(payload, BEE_SEND_CHANNEL, "channel", channel_id, msg, msg_id);
  return 0;
}

/* A direct message is answered in its conversation, which the guild id names. */
int32_t bee_channel_direct(const char* payload, const char* guild_id, const char* channel_id,
                           const char* form_id, const char* msg, const char* msg_id) {
  (void)channel_id;
  (void)form_id;
  answer(payload, BEE_SEND_CHANNEL_DIRECT, "direct", guild_id, msg, msg_id);
  return 0;
}
