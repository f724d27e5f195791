/*
 * Picks each window text from a table of Chinese and English pairs, choosing the language once per
 * process from the locale variables.
 */
#include "texts.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace dialex {

namespace {
struct Pair {
  const char* zh;
  const char* en;
};

// Indexed by Text.
const Pair kTexts[] = {
    {"网银管理工具", "USBKey Manager Tool"},
    {"网上银行管理工具", "USBKey Manage Tool"},
    {"网银管理工具", "USBKey Manager Tool"},
    {zh::kRemainTime, "Remain Time:"},
    {"请在倒计时结束前按下确认按键...", "Please confirm before time out..."},
    {"取消", "Cancel"},
    {"窗口即将关闭...", "The Dialog is closing..."},
    {"按键确认成功!", "Press to confirm successfully closed..."},
    {"用户取消操作!", "Canceled!"},
    {"PIN码已经锁死!", "PIN Locked!"},
    {"请校验指纹...", "Please Verify FingerPrint..."},
    {"指纹校验成功!", "Verify Fingerprint successfully!"},
    {"指纹校验失败,请重新校验...", "Verify Fingerprint Failed,Please Retry..."},
    {"指纹校验超时,请校验指纹...", "Time out,Please Retry..."},
    {"取消校验...", "Canceled..."},
    {"未知异常!", "Unknown Error!"},
    {"正在取消...", "Canceling..."},
    {"打开", "Open"},
    {"打开(_O)", "_Open"},
};
// Keeps the table the same length as Text, so every enumerator indexes a row; adding an enumerator
// without a row fails to compile.
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<int>(Text::FileChooserOpen) + 1, "text table");

// Returns the first argument that is neither null nor empty. For example, LC_ALL="" and
// LANG="zh_CN.UTF-8" yields LANG's value.
const char* firstSet(const char* a, const char* b, const char* c) {
  for (const char* v : {a, b, c})
    if (v && *v) return v;
  return nullptr;
}
}  // namespace

const char* interfaceLanguageId(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* v = firstSet(lcAll, lcMessages, lang);
  if (!v || std::strcmp(v, "C") == 0 || std::strncmp(v, "C.", 2) == 0 || std::strcmp(v, "POSIX") == 0 ||
      std::strncmp(v, "en", 2) == 0)
    return "0409";
  // Only zh_CN counts as Chinese: "zh_TW.UTF-8" and "fr_FR" both give "0000".
  if (std::strncmp(v, "zh_CN", 5) == 0) return "0804";
  return "0000";
}

bool chineseTexts() {
  // Computed on the first call and cached, so locale changes later in the process do not switch
  // the language.
  static const bool chinese = std::strcmp(interfaceLanguageId(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                                              std::getenv("LANG")),
                                          "0804") == 0;
  return chinese;
}

const char* text(Text id) {
  const Pair& p = kTexts[static_cast<int>(id)];
  return chineseTexts() ? p.zh : p.en;
}

const char* progressCaption(int kind) {
  static const char* const kCaptions[] = {"正在加密文件...", "正在解密文件...", "正在摘要文件...",
                                          "正在上传文件...", "正在下载文件..."};
  // These captions are Chinese whatever the interface language.
  if (kind >= 1 && kind <= 5) return kCaptions[kind - 1];
  return "Dialog";
}

}  // namespace dialex
