/*
 * Holds the 70 command rows as a constexpr array and answers lookups by command number, plus the
 * parse of a number's text. Row n sits at index n minus 1, so rows must stay in number order with
 * no gaps, which FindCommand relies on. The short aliases keep each row on one line; their order
 * in a row follows CommandRow's fields. The table is built at compile time and never changes, so
 * pointers and spans into it stay valid for the program's whole run.
 */
#include "plugins/command_table.h"

#include <array>

namespace ruda::plugins {
namespace {

// The aliases below stand only for Reference and Family values, used to keep the rows short.
constexpr Reference kNo = Reference::kNone;
constexpr Reference kPlug = Reference::kPlugin;
constexpr Reference kBot = Reference::kPluginAndBot;
constexpr Family kHost = Family::kHost;
constexpr Family kGroup = Family::kGroup;
constexpr Family kChannel = Family::kChannel;
constexpr Family kGuild = Family::kGuild;
constexpr Family kMedia = Family::kMedia;
constexpr Family kInfo = Family::kInfo;
constexpr Family kRouted = Family::kRouted;
// kEmpty and kText fill the empty_result field: true for a command whose result is always empty
// text.
constexpr bool kEmpty = true;
constexpr bool kText = false;

// number, label, pad "无", pad "0", arity, argument 1, family, empty result, routes
constexpr std::array<CommandRow, kCommandCount> kRows = {{
    {1, "输出日志", 0, 0, 2, kPlug, kHost, kEmpty, 0, 0},
    {2, "发频道消息", 8, 0, 7, kBot, kChannel, kText, 0, 0},
    {3, "发频道私信", 8, 0, 7, kBot, kChannel, kText, 0, 0},
    {4, "取频道列表", 0, 0, 1, kBot, kGuild, kText, 0, 0},
    {5, "取频道详细信息", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {6, "取子频道列表", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {7, "取子频道详细信息", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {8, "创建子频道", 0, 0, 8, kBot, kGuild, kText, 0, 0},
    {9, "取子频道在线人数", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {10, "取频道成员详细", 0, 0, 3, kBot, kGuild, kText, 0, 0},
    {11, "修改子频道", 0, 0, 5, kBot, kGuild, kText, 0, 0},
    {12, "删除子频道", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {13, "删除频道成员", 0, 0, 5, kBot, kGuild, kText, 0, 0},
    {14, "取频道身份组列表", 0, 0, 2, kBot, kGuild, kText, 0, 0},
    {15, "创建频道身份组", 0, 0, 5, kBot, kGuild, kText, 0, 0},
    {16, "创建频道身份组", 0, 0, 5, kBot, kGuild, kEmpty, 0, 0},
    {17, "取是否频道主", 0, 0, 3, kBot, kGuild, kText, 0, 0},
    {18, "取是否频道管理员", 0, 0, 3, kBot, kGuild, kText, 0, 0},
    {19, "取是否子频道管理员", 0, 0, 3, kBot, kGuild, kText, 0, 0},
    {20, "取是否指定频道身份组", 0, 0, 4, kBot, kGuild, kText, 0, 0},
    {21, "删除频道身份组", 0, 0, 3, kBot, kGuild, kEmpty, 0, 0},
    {22, "添加频道成员到身份组", 0, 0, 4, kBot, kGuild, kEmpty, 0, 0},
    {23, "删除频道成员从身份组", 0, 0, 4, kBot, kGuild, kEmpty, 0, 0},
    {24, "撤回频道消息", 0, 0, 4, kBot, kChannel, kEmpty, 0, 0},
    {25, "发频道引用消息", 8, 0, 7, kBot, kChannel, kText, 0, 0},
    {26, "发频道文字卡片消息", 9, 0, 8, kBot, kChannel, kText, 0, 0},
    {27, "发频道自定义消息", 6, 0, 5, kBot, kChannel, kText, 0, 0},
    {28, "发频道大图卡片消息", 10, 0, 9, kBot, kChannel, kText, 0, 0},
    {29, "置频道禁言指定成员", 0, 0, 4, kBot, kGuild, kEmpty, 0, 0},
    {30, "置频道全员禁言", 0, 0, 3, kBot, kGuild, kEmpty, 0, 0},
    {31, "", 0, 0, 0, kNo, kHost, kText, 0, 0},
    {32, "取机器人信息", 0, 0, 1, kBot, kInfo, kText, 0, 0},
    {33, "", 8, 0, 7, kBot, kRouted, kText, 34, 2},
    {34, "发群聊消息", 8, 0, 7, kBot, kGroup, kText, 0, 0},
    {35, "发群视频消息", 7, 0, 6, kBot, kMedia, kText, 0, 0},
    {36, "发群语音消息", 7, 0, 6, kBot, kMedia, kText, 0, 0},
    {37, "取框架信息", 0, 0, 1, kBot, kHost, kText, 0, 0},
    {38, "发群Markdown消息", 30, 0, 29, kBot, kGroup, kText, 0, 0},
    {39, "发群文字卡片消息", 7, 0, 6, kBot, kGroup, kText, 0, 0},
    {40, "取某人昵称", 0, 0, 2, kBot, kInfo, kText, 0, 0},
    {41, "发群大图卡片消息", 10, 0, 9, kBot, kGroup, kText, 0, 0},
    {42, "", 10, 0, 9, kBot, kRouted, kText, 41, 28},
    {43, "发群缩略图卡片消息", 10, 0, 9, kBot, kGroup, kText, 0, 0},
    {44, "发频道缩略图卡片消息", 10, 0, 9, kBot, kChannel, kText, 0, 0},
    {45, "", 0, 0, 1, kNo, kMedia, kText, 0, 0},
    {46, "响应按钮事件", 0, 0, 3, kBot, kInfo, kText, 0, 0},
    {47, "发频道Markdown消息", 30, 0, 29, kBot, kChannel, kText, 0, 0},
    {48, "", 0, 0, 0, kNo, kHost, kText, 0, 0},
    {49, "取某人头像", 0, 0, 3, kBot, kInfo, kText, 0, 0},
    {50, "取某人头像", 0, 0, 3, kBot, kInfo, kText, 0, 0},
    {51, "撤回群消息", 0, 0, 3, kBot, kGroup, kEmpty, 0, 0},
    {52, "发好友消息", 8, 9, 8, kBot, kGroup, kText, 0, 0},
    {53, "发好友视频消息", 7, 8, 7, kBot, kMedia, kText, 0, 0},
    {54, "发好友语音消息", 7, 8, 7, kBot, kMedia, kText, 0, 0},
    {55, "发好友Markdown消息", 30, 31, 30, kBot, kGroup, kText, 0, 0},
    {56, "发好友文字卡片消息", 7, 8, 7, kBot, kGroup, kText, 0, 0},
    {57, "发好友大图卡片消息", 10, 11, 10, kBot, kGroup, kText, 0, 0},
    {58, "发好友缩略图卡片消息", 10, 11, 10, kBot, kGroup, kText, 0, 0},
    {59, "撤回好友消息", 0, 0, 3, kBot, kGroup, kEmpty, 0, 0},
    {60, "", 8, 0, 7, kBot, kRouted, kText, 52, 3},
    {61, "发表频道表情表态", 0, 0, 5, kBot, kChannel, kEmpty, 0, 0},
    {62, "删除频道表情表态", 0, 0, 5, kBot, kChannel, kEmpty, 0, 0},
    {63, "取频道表情表态用户列表", 0, 0, 5, kBot, kChannel, kText, 0, 0},
    {64, "", 0, 0, 2, kBot, kInfo, kText, 0, 0},
    {65, "发送群按钮消息", 6, 0, 5, kBot, kGroup, kText, 0, 0},
    {66, "发送好友按钮消息", 6, 7, 6, kBot, kGroup, kText, 0, 0},
    {67, "取机器人Token", 0, 0, 1, kBot, kHost, kText, 0, 0},
    {68, "取机器人密钥", 0, 0, 1, kBot, kHost, kText, 0, 0},
    {69, "发群文件", 7, 0, 6, kBot, kMedia, kText, 0, 0},
    {70, "发好友文件", 7, 8, 7, kBot, kMedia, kText, 0, 0},
}};

}  // namespace

// Index lookup: e.g. 34 gives kRows[33]. The pointer refers to static data and never dangles; 0,
// negatives and numbers over 70 give null.
const CommandRow* FindCommand(int number) {
  if (number < 1 || number > kCommandCount) return nullptr;
  return &kRows[number - 1];
}

// A view over the whole array, in number order, with no copy made.
std::span<const CommandRow> CommandTable() { return kRows; }

int ParseCommandNumber(std::string_view text) {
  // One or two digits only, with no leading zero: "07", "0", "" and "100" all give 0 before any
  // arithmetic, and the two-digit cap keeps the value far from overflow.
  if (text.empty() || text.size() > 2 || text.front() == '0') return 0;
  int number = 0;
  for (const char c : text) {
    // Any sign, blank or other non-digit gives 0.
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  // "70" gives 70 and "71" gives 0; 0 also serves as "no command", since numbering starts at 1.
  return number <= kCommandCount ? number : 0;
}

}  // namespace ruda::plugins
