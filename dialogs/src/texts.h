// Texts of the windows (UTF-8, for the toolkit) and the interface language.
#pragma once

namespace dialex {

// The interface language from the locale variables (LC_ALL, then
// LC_MESSAGES, then LANG): "0804" for zh_CN, else "0409" for an English or
// unset locale, else "0000". Read once, when the windows first start.
const char* interfaceLanguageId(const char* lcAll, const char* lcMessages, const char* lang);
bool chineseTexts();

enum class Text {
  EnsureCaption,
  Ensure2Caption,
  FingerCaption,
  RemainTime,
  EnsurePrompt,
  CancelButton,
  CountdownEnded,
  Confirmed,
  Cancelled,
  PinLocked,
  FingerPrompt,
  FingerSuccess,
  FingerFailed,
  FingerTimeout,
  FingerCancelled,
  FingerUnknown,
  FingerCanceling,
  FileChooserCaption,
  FileChooserOpen,
};

// The text in the interface language.
const char* text(Text id);

// Texts that exist in Chinese only.
namespace zh {
inline constexpr const char* kMessageBoxCaption = "网银USBKey管理工具";
inline constexpr const char* kVerifyPinCaption = "请输入口令:";
inline constexpr const char* kVerifyPinLabel = "请输入用户口令：";
inline constexpr const char* kOk = "确认";
inline constexpr const char* kConfirm = "确定";
inline constexpr const char* kCancel = "取消";
inline constexpr const char* kPinEmpty = "口令不能为空,请重新输入";
inline constexpr const char* kPinInvalid = "口令包含特殊字符,请重新输入";
inline constexpr const char* kChangePinCaption = "修改口令";
inline constexpr const char* kOldPin = "原口令:";
inline constexpr const char* kNewPin = "新口令:";
inline constexpr const char* kConfirmPin = "新口令确认:";
inline constexpr const char* kRetries = "可重试次数:";
inline constexpr const char* kOldPinEmpty = "旧口令不能为空，请重新输入";
inline constexpr const char* kNewPinEmpty = "新口令不能为空，请重新输入";
inline constexpr const char* kNewPinMismatch = "新口令不一致，请重新输入";
inline constexpr const char* kNewPinInvalid = "新口令包含特殊字符,请重新输入";
inline constexpr const char* kOldPinTooLong = "旧口令过长,请重新输入";
inline constexpr const char* kRemainTime = "剩余时间:";
inline constexpr const char* kMessageCaption = "提示";
inline constexpr const char* kCompareMessage = "请核对下面显示的内容与Key上显示的是否一致";
inline constexpr const char* kNoticeSm2 = "正在生成SM2密钥对...";
inline constexpr const char* kNoticeRsa = "正在生成RSA密钥对...";
inline constexpr const char* kNoticeOther = "正在生成密钥对...";
}  // namespace zh

// Caption of the progress window by kind (1 to 5), else "Dialog".
const char* progressCaption(int kind);

}  // namespace dialex
