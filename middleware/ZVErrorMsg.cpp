/*
 * Maps middleware result codes to Chinese message text in GBK, and supplies the library's version
 * text. The messages live in kMessages as UTF-8; gbkTable converts them, plus two fallback texts,
 * once into a function-local static, and GetErrorMsgText looks codes up there. put then copies a
 * text into the caller's buffer with truncation and reports its full length. op::GetErrorMsg fixes
 * the capacity to ZVCTRL_ERROR_MSG_SIZE, and op::GetVersionInfo copies a fixed string.
 */
#include "ZVErrorMsg.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "MidErrors.h"
#include "MidLog.h"
#include "zvplat/codepage.h"

namespace {
using Utf8Entry = ErrorMessageUtf8;

// The texts are kept here in UTF-8 and converted to GBK once, at first use.
const Utf8Entry kMessages[] = {
    {ZVCTRL_OK, "正常"},
    {ZVCTRL_ERR_ENUM_DEVICE, "枚举设备错误"},
    {ZVCTRL_ERR_CONNECT_DEVICE, "连接设备错误"},
    {ZVCTRL_ERR_DEVICE_STATE, "获取设备状态错误"},
    {ZVCTRL_ERR_DEVICE_INFO, "获取设备信息错误"},
    {ZVCTRL_ERR_GEN_RANDOM, "产生随机数错误"},
    {ZVCTRL_ERR_DEVICE_AUTH, "设备认证错误"},
    {ZVCTRL_ERR_INIT_ENV, "初始化UKEY环境失败"},
    {ZVCTRL_ERR_ENUM_APP, "枚举应用错误"},
    {ZVCTRL_ERR_OPEN_APP, "打开应用错误"},
    {ZVCTRL_ERR_DELETE_APP, "删除应用错误"},
    {ZVCTRL_ERR_CREATE_APP, "创建应用错误"},
    {ZVCTRL_ERR_CERT_ENV, "创建证书环境错误"},
    {ZVCTRL_ERR_CREATE_CONTAINER, "创建容器错误"},
    {ZVCTRL_ERR_ENUM_CONTAINER, "枚举容器错误"},
    {ZVCTRL_ERR_OPEN_CONTAINER, "打开容器错误"},
    {ZVCTRL_ERR_CREATE_FILE, "创建文件错误"},
    {ZVCTRL_ERR_ENUM_FILES, "枚举文件错误"},
    {ZVCTRL_ERR_OPEN_FILE, "打开文件错误"},
    {ZVCTRL_ERR_READ_FILE, "读文件错误"},
    {ZVCTRL_ERR_WRITE_FILE, "写文件错误"},
    {ZVCTRL_ERR_IMPORT_CERT, "导入证书错误"},
    {ZVCTRL_ERR_EXPORT_CERT, "导出证书错误"},
    {ZVCTRL_ERR_EXPORT_PUBKEY, "导出公钥错误"},
    {ZVCTRL_ERR_VERIFY_PIN, "验证口令错误"},
    {ZVCTRL_ERR_NEED_PIN, "需要验证口令"},
    {ZVCTRL_ERR_PIN_INFO, "获取口令信息错误"},
    {ZVCTRL_ERR_PIN_CANCELLED, "用户已取消口令输入"},
    {ZVCTRL_ERR_PIN_LOCKED, "KEY已被锁定"},
    {ZVCTRL_ERR_CHANGE_PIN, "修改口令错误"},
    {ZVCTRL_ERR_CERT_PARSE, "证书解析错误"},
    {ZVCTRL_ERR_CERT_ITEM, "获取CN项错误"},
    {ZVCTRL_ERR_BIO, "创建BIO对象错误"},
    {ZVCTRL_ERR_PKCS10, "生成PKCS10格式数据错误"},
    {ZVCTRL_ERR_DER_TO_PEM, "DER转PEM错误"},
    {ZVCTRL_ERR_PEM_TO_DER, "PEM转DER错误"},
    {ZVCTRL_ERR_PKCS12_PARSE, "解析PKCS12格式数据错误"},
    {ZVCTRL_ERR_PKCS12_CREATE, "创建PKCS12格式证书错误"},
    {ZVCTRL_ERR_OPENSSL, "openssl基础接口错误"},
    {ZVCTRL_ERR_SET_SESSION_KEY, "设置会话密钥错误"},
    {ZVCTRL_ERR_CIPHER_INIT, "加解密初始化错误"},
    {ZVCTRL_ERR_CIPHER_UPDATE, "加解密数据输入错误"},
    {ZVCTRL_ERR_CIPHER_FINAL, "加解密数据结束错误"},
    {ZVCTRL_ERR_IMPORT_SESSION_KEY, "导入会话密钥错误"},
    {ZVCTRL_ERR_ENCRYPT, "数据加密错误"},
    {ZVCTRL_ERR_IMPORT_KEY, "导入密钥错误"},
    {ZVCTRL_ERR_GEN_RSA, "产生RSA密钥错误"},
    {ZVCTRL_ERR_GEN_SM2, "产生SM2密钥错误"},
    {ZVCTRL_ERR_SIGN, "签名错误"},
    {ZVCTRL_ERR_VERIFY_SIGN, "验签错误"},
    {ZVCTRL_ERR_DIGEST_INIT, "摘要数据初始化错误"},
    {ZVCTRL_ERR_DIGEST_UPDATE, "摘要数据输入错误"},
    {ZVCTRL_ERR_DIGEST_FINAL, "摘要数据结束错误"},
    {ZVCTRL_ERR_EXT_ENCRYPT, "外部公钥加密错误"},
    {ZVCTRL_ERR_DIGEST, "摘要数据错误"},
    {ZVCTRL_ERR_GET_SEAL, "获取印章错误"},
    {ZVCTRL_ERR_SEAL_BY_ID, "通过印章id获取印章数据错误"},
    {ZVCTRL_ERR_SEAL_FULL, "写入印章错误: 已经达到支持上限"},
    {ZVCTRL_ERR_UNKNOWN, "未知错误"},
    {ZVCTRL_ERR_MEMORY, "内存分配错误"},
    {ZVCTRL_ERR_BUFFER_TOO_SMALL, "缓冲区空间不足"},
    {ZVCTRL_ERR_FILE_DRIVER, "获取文保驱动错误"},
    {ZVCTRL_ERR_GUID, "产生GUID错误"},
    {ZVCTRL_ERR_INVALID_INPUT, "输入参数错误"},
};
// Ties the row count to kErrorMessageCount, which callers of ErrorMessagesUtf8 use as the array
// length; adding or removing a row without changing the constant stops the build.
static_assert(sizeof kMessages / sizeof kMessages[0] == kErrorMessageCount, "the table holds 64 entries");

// Fallback texts; gbkTable converts them along with the table rows.
const char kUnknownCode[] = "未知错误码";
const char kInterfaceFault[] = "接口异常";

struct GbkEntry {
  uint32_t code;
  std::string text;
};

// The converted texts; entries keep the order of kMessages, so its first element is the text of
// ZVCTRL_OK.
struct GbkTable {
  std::vector<GbkEntry> entries;
  std::string unknownCode;
  std::string normal;
  std::string interfaceFault;
};

const GbkTable& gbkTable() {
  // A function-local static is initialised once, even when several threads ask for a message at
  // the same time, so the conversion cost falls on the first call only.
  static const GbkTable t = [] {
    GbkTable g;
    for (const auto& m : kMessages) g.entries.push_back({m.code, zvplat::utf8ToGbk(m.text)});
    g.unknownCode = zvplat::utf8ToGbk(kUnknownCode);
    // Relies on the ZVCTRL_OK row staying first in kMessages.
    g.normal = g.entries.front().text;
    g.interfaceFault = zvplat::utf8ToGbk(kInterfaceFault);
    return g;
  }();
  return t;
}

// Writes at most cap - 1 bytes plus a NUL, but *len always gets the full byte count without the
// NUL, so a caller can see truncation: a 12-byte text with cap 8 gives 7 bytes and a NUL, and *len
// = 12. A null out or a zero cap sets only *len.
void put(const std::string& s, char* out, uint32_t* len, size_t cap) {
  if (out && cap > 0) {
    size_t n = s.size() < cap ? s.size() : cap - 1;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
  }
  if (len) *len = static_cast<uint32_t>(s.size());
}

}  // namespace

const ErrorMessageUtf8* ErrorMessagesUtf8() { return kMessages; }

void GetErrorMsgText(uint32_t code, char* out, uint32_t* len, size_t cap) {
  const GbkTable& t = gbkTable();
  // Codes in the middleware's own range are searched linearly through the 64 rows; one in range
  // but absent from the table is logged and gets the unknown-code text.
  if (code >= mid::kFirstOwnCode && code <= mid::kLastOwnCode) {
    for (const auto& e : t.entries) {
      if (e.code == code) return put(e.text, out, len, cap);
    }
    MLOG(zvlog::I, 0, "unknown Error Code, 0x%08x", code);
    put(t.unknownCode, out, len, cap);
  } else if (code == mid::kOk) {
    put(t.normal, out, len, cap);
  } else if (code == mid::kInterfaceError) {
    put(t.interfaceFault, out, len, cap);
  }
}

namespace op {

uint32_t GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen) {
  GetErrorMsgText(code, message, messageLen, ZVCTRL_ERROR_MSG_SIZE);
  // %.63s limits the logged text to 63 bytes.
  if (message) MLOG(zvlog::D, 0, "pErrorMsg = %.63s", message);
  return 0;
}

uint32_t GetVersionInfo(char* version) {
  static const char kVersion[] = "1.0.24.7311";
  // The literal with its NUL is exactly ZVCTRL_VERSION_SIZE bytes, so the memcpy fills the
  // caller's buffer and never writes past it.
  static_assert(sizeof kVersion == ZVCTRL_VERSION_SIZE, "the version text fills its output");
  if (version) std::memcpy(version, kVersion, sizeof kVersion);
  return 0;
}

}  // namespace op
