/*
 * bee_plugin.h: the plug-in interface of ruda (the Bee plug-in ABI), for plug-in authors.
 *
 * A plug-in is a shared object (.so) placed under the host's plugin/ folder and added through the
 * plug-in menu (or `ruda plugin add FILE`). The host never loads the file itself: it loads a
 * working copy under temp_plugin/, so the file may be replaced while the plug-in runs, and it never
 * unloads a module while the program runs (a reload or unload leaves the old module mapped).
 *
 * Texts. Every text crossing this interface, in either direction, is NUL-terminated and in GBK
 * (code page 936). A character GBK lacks travels as "\u" and four hex digits (one per UTF-16
 * unit); inside the JSON documents below that is an ordinary JSON escape.
 *
 * Exports. A plug-in defines the exports it wants; a missing one is simply not called. Their
 * names are the UTF-8 texts below (the host also finds their GBK spellings). Define them with the
 * BEE_* names of this header: each carries its UTF-8 symbol name through an assembler label, so
 * the C identifiers stay ASCII.
 *
 *   export              called                                    thread
 *   Bee_初始化          when loaded: start, add, enable, reload    the host's GUI thread
 *   Bee_插件被启用      when enabled (also at start if enabled)    GUI thread
 *   Bee_插件被禁用      when disabled, before a reload, at exit    GUI thread
 *   Bee_插件被卸载      when the operator unloads the plug-in      GUI thread
 *   Bee_插件设置        the "插件设置" menu item                   GUI thread
 *   Bee_收到…           one per event kind                         event-pool threads, several
 *                                                                  at once, also while the
 *                                                                  lifecycle exports run
 *
 * The event exports may run concurrently with each other (same export, same or different bots),
 * and events of one chat may arrive out of order. Return 1 to keep the event from the plug-ins
 * after this one; any other value passes it on. An export must not throw or longjmp out; a C++
 * exception that escapes is swallowed by the host and counts as 0.
 *
 * Argument texts are owned by the host and valid only during the call: copy what you keep. The
 * text Bee_初始化 returns must stay valid until the export returns to the host (the host copies
 * it at once): a static buffer is fine.
 *
 * Init document (argument of Bee_初始化 and the other lifecycle exports), compact JSON:
 *   {"api":"<decimal address of the API entry>","robot_id":"null","plugin_id":"<row>"}
 * Bee_初始化 answers with a JSON object {"name","ver","author","text"}. The name names the
 * plug-in's section in main/plugin.ini and its data folder plugin_data/<name>/: it must not be
 * empty, "." or "..", nor hold "/", "\" or "]".
 *
 * Event payload (first argument of every Bee_收到… export), compact JSON, members in this order,
 * all strings except "raw": "api", "msg", "msg_id", "channel_id" (channel records; the group id
 * for common events), "guild_id" (channel records; the group id for common events and group
 * messages), "form_id", "robot_id" (private and group messages: the bot's user id), "plugin_id"
 * ("<plug-in row>_<bot number>", the reference every API command takes as argument 1),
 * "event_id", "raw" (the whole gateway frame as a nested object).
 */
#ifndef BEE_PLUGIN_H_
#define BEE_PLUGIN_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The platform C calling convention; kept as a macro so a port can change it in one place. */
#define BEE_CALL
#define BEE_EXPORT __attribute__((visibility("default")))
#define BEE_SYMBOL(utf8_name) __asm__(utf8_name)

/* ---- The API entry ---------------------------------------------------------------------------
 * command: a command text (below), GBK; NULL counts as an empty text. Returns a GBK text owned by
 * the host, never NULL, valid until the same thread's next call of the entry: copy it to keep
 * it. Callable from any thread, several at once, during or outside any export. A command may
 * block for as long as a network request takes (up to the OpenAPI time-out). An unknown command,
 * a short argument list or an argument 1 naming no bot gives an empty text. */
typedef const char*(BEE_CALL* BeeApiEntry)(const char* command);

/* The entry from the "api" member's decimal text; NULL for a text that is not a number. */
static inline BeeApiEntry bee_api_from_text(const char* decimal) {
  char* end = NULL;
  unsigned long long value;
  if (decimal == NULL || *decimal == '\0') return NULL;
  value = strtoull(decimal, &end, 10);
  if (end == NULL || *end != '\0' || value == 0) return NULL;
  return (BeeApiEntry)(uintptr_t)value;
}

/* ---- Command texts ---------------------------------------------------------------------------
 * The command number in decimal, then each argument, joined by BEE_SEPARATOR. Argument 1 of every
 * command that concerns a bot is the event payload's "plugin_id". Flags are "1" for yes. An event
 * id left out at the end becomes "无"; for private-chat commands a wake-up flag left out after it
 * becomes "0".
 *
 * A send returns the new message's id, or the platform's error message when it refused the
 * message (empty when it could not be reached); recalls and reactions return an empty text. A
 * command runs on the calling thread and blocks it until the platform answers (at most 180 s);
 * other threads, the event exports of other events included, go on meanwhile. */
#define BEE_SEPARATOR "%@#bee#@%"

/* Joins number and count arguments into buffer (always NUL-terminated when size > 0). Returns the
 * length the whole text needs (without the NUL), like snprintf: a result >= size means the
 * text was cut. NULL arguments count as empty texts. */
static inline size_t bee_join_command(char* buffer, size_t size, int number,
                                      const char* const* arguments, size_t count) {
  char digits[16];
  size_t length = 0, i, n;
  const char* piece;
  int value = number < 0 ? 0 : number, d = 0;
  do {
    digits[d++] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0 && d < (int)sizeof(digits));
  while (d > 0) {
    if (length + 1 < size) buffer[length] = digits[d - 1];
    ++length;
    --d;
  }
  for (i = 0; i < count; ++i) {
    piece = BEE_SEPARATOR;
    for (n = 0; piece[n] != '\0'; ++n, ++length) {
      if (length + 1 < size) buffer[length] = piece[n];
    }
    piece = arguments[i] != NULL ? arguments[i] : "";
    for (n = 0; piece[n] != '\0'; ++n, ++length) {
      if (length + 1 < size) buffer[length] = piece[n];
    }
  }
  if (size > 0) buffer[length < size ? length : size - 1] = '\0';
  return length;
}

/* Copies the string member key of a compact JSON object (the init document or a payload) into
 * out, undoing the escapes \" and \\; returns 1 when found. Meant for "api" and "plugin_id"; use a
 * JSON parser for the rest. */
static inline int bee_json_member(const char* json, const char* key, char* out, size_t size) {
  char pattern[64];
  const char* at;
  size_t key_length = strlen(key), length = 0;
  if (json == NULL || size == 0 || key_length + 5 > sizeof(pattern)) return 0;
  pattern[0] = '"';
  memcpy(pattern + 1, key, key_length);
  memcpy(pattern + 1 + key_length, "\":\"", 4);
  at = strstr(json, pattern);
  if (at == NULL) return 0;
  for (at += key_length + 4; *at != '\0' && *at != '"'; ++at) {
    if (*at == '\\' && at[1] != '\0') ++at;
    if (length + 1 < size) out[length++] = *at;
  }
  out[length] = '\0';
  return *at == '"';
}

/* ---- Command numbers --------------------------------------------------------------------------
 * Arguments after argument 1 (the "plugin_id"), in order; [x] marks one that may be left out. */
enum BeeCommand {
  BEE_LOG = 1,                 /* argument 1: plug-in row or plugin_id; text. Blue line. */
  BEE_SEND_CHANNEL = 2,        /* channel id, content, image, delete image, msg id, [event] */
  BEE_SEND_CHANNEL_DIRECT = 3, /* DM guild id, content, image, delete image, msg id, [event] */
  BEE_GET_GUILDS = 4,          /* -> lines "name$id#members"; "" when the list fails */
  BEE_GET_GUILD = 5,           /* guild id -> response */
  BEE_GET_CHANNELS = 6,        /* guild id -> lines "name$id"; "" when the list fails */
  BEE_GET_CHANNEL = 7,         /* channel id -> response */
  BEE_CREATE_CHANNEL = 8,      /* guild, name, type, sub type, private type, speak, app id */
  BEE_GET_CHANNEL_ONLINE = 9,  /* channel id -> count */
  BEE_GET_MEMBER = 10,         /* guild id, user id -> response */
  BEE_MODIFY_CHANNEL = 11,     /* channel id, name, private type, speak permission */
  BEE_DELETE_CHANNEL = 12,     /* channel id -> "1"/"0" */
  BEE_DELETE_MEMBER = 13,      /* guild id, user id, days of history, add to blacklist */
  BEE_GET_ROLES = 14,          /* guild id -> response */
  BEE_CREATE_ROLE = 15,        /* guild id, name, colour, hoist -> role id */
  BEE_MODIFY_ROLE = 16,        /* guild id, role id, name, colour */
  BEE_IS_GUILD_OWNER = 17,     /* guild id, user id -> "1"/"0" */
  BEE_IS_GUILD_ADMIN = 18,     /* guild id, user id -> "1"/"0" */
  BEE_IS_CHANNEL_ADMIN = 19,   /* guild id, user id -> "1"/"0" */
  BEE_HAS_ROLE = 20,           /* guild id, user id, role id -> "1"/"0" */
  BEE_DELETE_ROLE = 21,        /* guild id, role id */
  BEE_ADD_MEMBER_ROLE = 22,    /* guild id, user id, role id */
  BEE_REMOVE_MEMBER_ROLE = 23, /* guild id, user id, role id */
  BEE_RECALL_CHANNEL = 24,     /* channel id, message id, hide tip */
  BEE_SEND_CHANNEL_REPLY = 25, /* channel id, referenced id, content, image URL, msg id, [event] */
  BEE_SEND_CHANNEL_TEXT_CARD =
      26,                       /* channel id, title, prompt, lines, thumbnail, msg id, [event] */
  BEE_SEND_CHANNEL_CUSTOM = 27, /* channel id, message JSON, msg id, [event] */
  BEE_SEND_CHANNEL_BIG_CARD =
      28,                    /* channel id, title, subtitle, prompt, image, jump, msg id, [event] */
  BEE_MUTE_MEMBER = 29,      /* guild id, user id, seconds */
  BEE_MUTE_ALL = 30,         /* guild id, seconds */
  BEE_GET_BOT_IDS = 31,      /* -> bot user ids, CR LF separated */
  BEE_GET_BOT_INFO = 32,     /* -> response */
  BEE_SEND_MESSAGE = 33,     /* target (openid: group, digits: channel), as 34 or 2 */
  BEE_SEND_GROUP = 34,       /* group openid, content, image, delete image, msg id, [event] */
  BEE_SEND_GROUP_VIDEO = 35, /* group openid, file, delete file, msg id, [event] */
  BEE_SEND_GROUP_VOICE = 36, /* group openid, file, delete file, msg id, [event] */
  BEE_GET_FRAMEWORK_INFO = 37,   /* -> {"name","ver","send","receive","time","type"} */
  BEE_SEND_GROUP_MARKDOWN = 38,  /* group openid and the 27 markdown arguments */
  BEE_SEND_GROUP_TEXT_CARD = 39, /* group openid, prompt, lines, msg id, [event] */
  BEE_GET_NICKNAME = 40,         /* QQ number -> nickname */
  BEE_SEND_GROUP_BIG_CARD =
      41,                 /* group openid, title, subtitle, prompt, image, jump, msg id, [event] */
  BEE_SEND_BIG_CARD = 42, /* target (openid: group, digits: channel), as 41 or 28 */
  BEE_SEND_GROUP_THUMB_CARD =
      43, /* group openid, title, subtitle, prompt, image, jump, msg id, [event] */
  BEE_SEND_CHANNEL_THUMB_CARD =
      44,              /* channel id, title, subtitle, prompt, image, jump, msg id, [event] */
  BEE_HOST_IMAGE = 45, /* argument 1 is the file or URL itself -> hosted URL */
  BEE_ANSWER_INTERACTION = 46,    /* interaction id, code -> response */
  BEE_SEND_CHANNEL_MARKDOWN = 47, /* channel id and the 27 markdown arguments */
  BEE_GET_APPIDS = 48,            /* -> AppIDs, CR LF separated */
  BEE_GET_AVATAR = 49,            /* user openid, size -> URL */
  BEE_GET_QQ_AVATAR = 50,         /* QQ number, size -> URL */
  BEE_RECALL_GROUP = 51,          /* group openid, message id */
  BEE_SEND_PRIVATE = 52, /* user openid, content, image, delete image, msg id, [event], [wake] */
  BEE_SEND_PRIVATE_VIDEO = 53,     /* user openid, file, delete file, msg id, [event], [wake] */
  BEE_SEND_PRIVATE_VOICE = 54,     /* user openid, file, delete file, msg id, [event], [wake] */
  BEE_SEND_PRIVATE_MARKDOWN = 55,  /* user openid, the 27 markdown arguments, [wake] */
  BEE_SEND_PRIVATE_TEXT_CARD = 56, /* user openid, prompt, lines, msg id, [event], [wake] */
  BEE_SEND_PRIVATE_BIG_CARD =
      57, /* user openid, title, subtitle, prompt, image, jump, msg id, [event], [wake] */
  BEE_SEND_PRIVATE_THUMB_CARD = 58, /* as 57 */
  BEE_RECALL_PRIVATE = 59,          /* user openid, message id */
  BEE_SEND_DIRECT = 60,             /* target (openid: private, digits: DM), as 52 (wake 0) or 3 */
  BEE_ADD_REACTION = 61,            /* channel id, message id, emoji type, emoji id */
  BEE_DELETE_REACTION = 62,         /* channel id, message id, emoji type, emoji id */
  BEE_GET_REACTION_USERS = 63,      /* channel id, message id, emoji type, emoji id -> response */
  BEE_GET_STATISTICS = 64,          /* count -> statistics JSON */
  BEE_SEND_GROUP_KEYBOARD = 65,     /* group openid, keyboard id, msg id, [event] */
  BEE_SEND_PRIVATE_KEYBOARD = 66,   /* user openid, keyboard id, msg id, [event], [wake] */
  BEE_GET_BOT_TOKEN = 67,           /* -> the bot's access token (a secret: never log it) */
  BEE_GET_BOT_SECRET = 68,          /* -> the bot's client secret (a secret: never log it) */
  BEE_SEND_GROUP_FILE = 69,         /* group openid, file, delete file, msg id, [event] */
  BEE_SEND_PRIVATE_FILE = 70        /* user openid, file, delete file, msg id, [event], [wake] */
};

/* ---- Exports ----------------------------------------------------------------------------------
 * Define the ones you need, with these names and types. */
BEE_EXPORT const char* BEE_CALL bee_init(const char* init_document) BEE_SYMBOL("Bee_初始化");
BEE_EXPORT int32_t BEE_CALL bee_enabled(const char* init_document) BEE_SYMBOL("Bee_插件被启用");
BEE_EXPORT int32_t BEE_CALL bee_disabled(const char* init_document) BEE_SYMBOL("Bee_插件被禁用");
BEE_EXPORT int32_t BEE_CALL bee_unloaded(const char* init_document) BEE_SYMBOL("Bee_插件被卸载");
BEE_EXPORT int32_t BEE_CALL bee_settings(const char* init_document) BEE_SYMBOL("Bee_插件设置");

BEE_EXPORT int32_t BEE_CALL bee_channel_message(const char* payload, const char* guild_id,
                                                const char* channel_id, const char* form_id,
                                                const char* msg, const char* msg_id)
    BEE_SYMBOL("Bee_收到频道消息");
BEE_EXPORT int32_t BEE_CALL bee_channel_event(const char* payload, const char* guild_id,
                                              const char* channel_id, const char* form_id,
                                              const char* operator_id, const char* event_type,
                                              const char* msg) BEE_SYMBOL("Bee_收到频道事件");
BEE_EXPORT int32_t BEE_CALL bee_channel_direct(const char* payload, const char* guild_id,
                                               const char* channel_id, const char* form_id,
                                               const char* msg, const char* msg_id)
    BEE_SYMBOL("Bee_收到频道私信");
BEE_EXPORT int32_t BEE_CALL bee_common_event(const char* payload, const char* group_id,
                                             const char* form_id, const char* operator_id,
                                             const char* event_type, const char* msg)
    BEE_SYMBOL("Bee_收到通常事件");
BEE_EXPORT int32_t BEE_CALL bee_private_message(const char* payload, const char* form_id,
                                                const char* msg, const char* msg_id)
    BEE_SYMBOL("Bee_收到私聊消息");
BEE_EXPORT int32_t BEE_CALL bee_group_message(const char* payload, const char* group_id,
                                              const char* form_id, const char* msg,
                                              const char* msg_id) BEE_SYMBOL("Bee_收到群聊消息");

#ifdef __cplusplus
}
#endif

#endif /* BEE_PLUGIN_H_ */
