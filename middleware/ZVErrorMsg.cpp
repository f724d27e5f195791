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
    {0x00000000, "正常"},
    {0x2F000001, "枚举设备错误"},
    {0x2F000002, "连接设备错误"},
    {0x2F000003, "获取设备状态错误"},
    {0x2F000004, "获取设备信息错误"},
    {0x2F000005, "产生随机数错误"},
    {0x2F000006, "设备认证错误"},
    {0x2F000007, "初始化UKEY环境失败"},
    {0x2F000010, "枚举应用错误"},
    {0x2F000011, "打开应用错误"},
    {0x2F000012, "删除应用错误"},
    {0x2F000013, "创建应用错误"},
    {0x2F000020, "创建证书环境错误"},
    {0x2F000021, "创建容器错误"},
    {0x2F000022, "枚举容器错误"},
    {0x2F000023, "打开容器错误"},
    {0x2F000024, "创建文件错误"},
    {0x2F000025, "枚举文件错误"},
    {0x2F000026, "打开文件错误"},
    {0x2F000027, "读文件错误"},
    {0x2F000028, "写文件错误"},
    {0x2F000029, "导入证书错误"},
    {0x2F00002A, "导出证书错误"},
    {0x2F00002B, "导出公钥错误"},
    {0x2F000030, "验证口令错误"},
    {0x2F000031, "需要验证口令"},
    {0x2F000032, "获取口令信息错误"},
    {0x2F000033, "用户已取消口令输入"},
    {0x2F000034, "KEY已被锁定"},
    {0x2F000035, "修改口令错误"},
    {0x2F000040, "证书解析错误"},
    {0x2F000041, "获取CN项错误"},
    {0x2F000042, "创建BIO对象错误"},
    {0x2F000043, "生成PKCS10格式数据错误"},
    {0x2F000044, "DER转PEM错误"},
    {0x2F000045, "PEM转DER错误"},
    {0x2F000046, "解析PKCS12格式数据错误"},
    {0x2F000047, "创建PKCS12格式证书错误"},
    {0x2F000048, "openssl基础接口错误"},
    {0x2F000050, "设置会话密钥错误"},
    {0x2F000051, "加解密初始化错误"},
    {0x2F000052, "加解密数据输入错误"},
    {0x2F000053, "加解密数据结束错误"},
    {0x2F000054, "导入会话密钥错误"},
    {0x2F000055, "数据加密错误"},
    {0x2F000061, "导入密钥错误"},
    {0x2F000062, "产生RSA密钥错误"},
    {0x2F000063, "产生SM2密钥错误"},
    {0x2F000064, "签名错误"},
    {0x2F000065, "验签错误"},
    {0x2F000066, "摘要数据初始化错误"},
    {0x2F000067, "摘要数据输入错误"},
    {0x2F000068, "摘要数据结束错误"},
    {0x2F000069, "外部公钥加密错误"},
    {0x2F00006A, "摘要数据错误"},
    {0x2F000071, "获取印章错误"},
    {0x2F000072, "通过印章id获取印章数据错误"},
    {0x2F000073, "写入印章错误: 已经达到支持上限"},
    {0x2F0000E0, "未知错误"},
    {0x2F0000E1, "内存分配错误"},
    {0x2F0000E2, "缓冲区空间不足"},
    {0x2F0000E3, "获取文保驱动错误"},
    {0x2F0000E4, "产生GUID错误"},
    {0x2F0000E5, "输入参数错误"},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kErrorMessageCount, "the table holds 64 entries");

const char kUnknownCode[] = "未知错误码";
const char kInterfaceFault[] = "接口异常";

struct GbkEntry {
  uint32_t code;
  std::string text;
};

struct GbkTable {
  std::vector<GbkEntry> entries;
  std::string unknownCode;
  std::string normal;
  std::string interfaceFault;
};

const GbkTable& gbkTable() {
  static const GbkTable t = [] {
    GbkTable g;
    for (const auto& m : kMessages) g.entries.push_back({m.code, zvplat::utf8ToGbk(m.text)});
    g.unknownCode = zvplat::utf8ToGbk(kUnknownCode);
    g.normal = g.entries.front().text;
    g.interfaceFault = zvplat::utf8ToGbk(kInterfaceFault);
    return g;
  }();
  return t;
}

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
  if (code >= 0x2F000001 && code <= 0x2F0000E5) {
    for (const auto& e : t.entries) {
      if (e.code == code) return put(e.text, out, len, cap);
    }
    MLOG(LOG_INFO, 0, "unknown Error Code, 0x%08x", code);
    put(t.unknownCode, out, len, cap);
  } else if (code == 0) {
    put(t.normal, out, len, cap);
  } else if (code == 0xFFFFFFFF) {
    put(t.interfaceFault, out, len, cap);
  }
}

namespace op {

uint32_t GetErrorMsg(uint32_t code, char* message, uint32_t* messageLen) {
  GetErrorMsgText(code, message, messageLen, ZVCTRL_ERROR_MSG_SIZE);
  if (message) MLOG(LOG_DEBUG, 0, "pErrorMsg = %.63s", message);
  return 0;
}

uint32_t GetVersionInfo(char* version) {
  static const char kVersion[] = "1.0.24.7311";
  static_assert(sizeof kVersion == ZVCTRL_VERSION_SIZE, "the version text fills its output");
  if (version) std::memcpy(version, kVersion, sizeof kVersion);
  return 0;
}

uint32_t NotSupported(const char* name) {
  MLOG(LOG_ERROR, mid::kErrNotSupported, "%s is not supported by this build", name);
  return mid::kErrNotSupported;
}

}  // namespace op
