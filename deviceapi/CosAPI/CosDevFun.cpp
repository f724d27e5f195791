/*
 * Implements device-level queries and settings on a card handle. Sizes, category, buffer length
 * and security state come from GET DATA, and the COS version is read from the ATR. Reserved
 * sections are read and written with 80 85. Section 0 holds a flag, a DSN length and the DSN, then
 * the product code and version at offset 59. When a section read answers 6D00, the product code
 * lives in EF 6D99 under the MF instead. Section 0 writes first read the section and rebuild all
 * of it, so the DSN or product code not being written is carried over.
 */
#include "CosAPI/CosDevFun.h"

#include <algorithm>
#include <cstring>

#include "CosAPI/CosApdu.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosTransport.h"
#include "CosLog.h"
#include "zvencode.h"

using cosapi::LogPtr;
using cosapi::Sw;

namespace {

constexpr uint32_t kAtrCapacity = 64;
constexpr uint32_t kSectionAnswer = 192;
constexpr uint32_t kSection0 = 64;
constexpr uint32_t kDsnMax = 59;        // the DSN ends before the product code
// One flag byte, one length byte and 57 DSN bytes end exactly at kPcodeAt (1 + 1 + 57 = 59).
constexpr uint32_t kDsnWriteMax = 57;
constexpr uint32_t kPcodeAt = 59;       // product code (4 bytes, least significant first), then the version
// Four code bytes plus one version byte, so 59 + 5 fills the 64-byte section 0.
constexpr uint32_t kPcodeTail = 5;
constexpr uint32_t kPcodeFile = 0x6D99;
// Six BCD bytes: year, month, day, hour, minute, second.
constexpr uint32_t kClockLen = 6;

uint32_t queryFail(uint32_t rc) {
  ZVLOG(zvlog::E, rc, "return ERROR dwRet = %d , = 0x%X", rc, rc);
  return rc;
}

// GET DATA 80 CA 00 p2 le: 9000 with at least le bytes, else the status-word error.
uint32_t query(void* hCard, uint8_t p2, uint8_t le, uint8_t* ans, uint32_t capacity) {
  uint32_t len = capacity, sw = 0;
  uint32_t rc = cosapi::GetData(hCard, 0x00, p2, le, ans, &len, &sw);
  if (rc != 0) return queryFail(rc);
  if (sw != 0x9000 || len < le) return queryFail(COS_ERR_STATUS_WORD);
  return 0;
}

// Sections 0 and 1 are 64 bytes and section 2 is 192. Any other id gives 0, which callers reject
// as an invalid argument.
uint32_t sectionSize(uint32_t id) { return id <= 1 ? 64 : (id == 2 ? 192 : 0); }

// 80 85 00 id Le; *len holds the answer's length after it.
uint32_t readSection(void* hCard, uint32_t id, uint8_t* ans, uint32_t* len, uint32_t* sw) {
  cosapi::Apdu cmd(0x80, 0x85, 0x00, static_cast<uint8_t>(id));
  // le(64) sends 40, and le(192) sends C0.
  cmd.le(sectionSize(id));
  *len = kSectionAnswer;
  return cosapi::Exchange(hCard, cmd, ans, len, sw);
}

// 80 85 01 00 40 and the 64 bytes of section 0.
uint32_t writeSection0(void* hCard, const cosapi::Bytes& data, bool memoryFault) {
  cosapi::Apdu cmd(0x80, 0x85, 0x01, 0x00, kSection0);
  cmd.withData(data.data(), data.size());
  // Only the Ex path maps 6580 to COS_ERR_MEMORY_WRITE; otherwise every non-9000 answer is a
  // status-word error.
  if (memoryFault)
    return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6580, COS_ERR_MEMORY_WRITE)}, COS_ERR_STATUS_WORD);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

// The code is stored least significant byte first, so 0x12345678 becomes 78 56 34 12, followed by
// the version's low byte.
void putCode(uint8_t* at, uint32_t code, uint32_t version) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(code >> (8 * i));
  at[4] = static_cast<uint8_t>(version);
}

uint32_t getCode(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// Keys without reserved sections keep the product code in EF 6D99 under the MF.
uint32_t writeCodeFile(void* hCard, uint32_t dwPCODE, uint32_t dwVersion) {
  // The MF is selected first so that the EF id is resolved under it.
  uint32_t rc = MRC_SelMF(hCard);
  if (rc != 0) return COS_FAIL(rc);
  uint8_t file[kSection0] = {};
  uint32_t len = kSection0;
  // A missing EF is created with 64 bytes and filled with zeros. The results of create and write
  // are not checked, because the select that follows decides.
  if (MRC_SelEF(hCard, kPcodeFile) != 0 && MRC_CreateEF(hCard, kPcodeFile, 0, 0x0F0F, kSection0) == 0)
    MRC_WriteEF(hCard, 0, file, &len);
  rc = MRC_SelEF(hCard, kPcodeFile);
  if (rc != 0) return COS_FAIL(rc);
  uint32_t got = 0;
  // The read's result is not checked. The code and version are patched over whatever the buffer
  // holds, and all 64 bytes are written back.
  MRC_ReadEF(hCard, 0, kSection0, file, &got);
  putCode(file + kPcodeAt, dwPCODE, dwVersion);
  len = kSection0;
  return MRC_WriteEF(hCard, 0, file, &len);
}

uint32_t writeCode(void* hCard, uint32_t dwPCODE, uint32_t dwVersion, uint8_t flag, bool memoryFault) {
  uint8_t ans[kSectionAnswer] = {};
  uint32_t len = 0, sw = 0;
  uint32_t rc = readSection(hCard, 0, ans, &len, &sw);
  if (rc != 0) return rc;
  // 6D00 means the key has no reserved sections, so the file is used instead.
  if (sw == 0x6D00) return writeCodeFile(hCard, dwPCODE, dwVersion);
  if (sw != 0x9000) return COS_FAIL(COS_ERR_STATUS_WORD);
  // Keep the DSN: its length byte and bytes, as far as the answer holds them.
  uint32_t n = len >= 2 && ans[1] < 60 ? ans[1] : 0;
  n = std::min(n, len >= 2 ? len - 2 : 0);
  cosapi::Bytes data(kSection0);
  data.put(flag);
  data.put(static_cast<uint8_t>(n));
  data.put(ans + 2, n);
  // Zero padding runs up to offset 59, where the five-byte code tail goes.
  data.zeros(kPcodeAt - data.size());
  uint8_t tail[kPcodeTail];
  putCode(tail, dwPCODE, dwVersion);
  data.put(tail, sizeof tail);
  return writeSection0(hCard, data, memoryFault);
}

}  // namespace

uint32_t GetCOSVer(void* hCard, uint32_t* pdwVersion) {
  if (!hCard || !pdwVersion) return COS_ERR_INVALID_PARAMETER;
  const CosTransport& t = cosapi::Transport();
  uint8_t atr[kAtrCapacity] = {};
  int32_t atrLen = kAtrCapacity;
  // An unbound DMGetATR is reported as kTransportNotBound, just like a transport failure.
  uint32_t rc = t.DMGetATR ? t.DMGetATR(hCard, atr, &atrLen) : cosapi::kTransportNotBound;
  if (rc != 0) return queryFail(rc);
  // A negative reported length counts as 0, and a larger one is clamped to the 64-byte buffer.
  const uint32_t n0 = atrLen < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(atrLen), kAtrCapacity);
  // 3B or 3F is the ATR's initial TS byte, which gives its bit convention.
  if (n0 < 2 || (atr[0] != 0x3B && atr[0] != 0x3F)) return queryFail(COS_ERR_ANSWER_FORMAT);
  // Walk the interface bytes: each of the high bits of Y announces one more.
  auto highBits = [](uint8_t y) { return ((y >> 7) & 1) + ((y >> 6) & 1) + ((y >> 5) & 1) + ((y >> 4) & 1); };
  // p indexes the current format/TD byte, n counts bytes up to it, and r counts rounds. p and n
  // always move together.
  uint32_t p = 1, n = 1, r = 0;
  for (;;) {
    const uint8_t y = atr[p];
    const uint32_t k = static_cast<uint32_t>(highBits(y));
    n += k;
    p += k;
    // Requiring 14 bytes past n keeps the atr[p] reads inside the reported ATR.
    if (n + 14 > n0) return queryFail(COS_ERR_ANSWER_FORMAT);
    ++r;
    // The walk continues only while the current byte announces a TD and that TD announces another
    // TD.
    if (!((y & 0x80) && (atr[p] & 0x80))) break;
  }
  // After more than one round, the interface bytes announced by the last TD are added too.
  if (r > 1) n += static_cast<uint32_t>(highBits(atr[p]));
  if (n + 2 >= n0) return queryFail(COS_ERR_ANSWER_FORMAT);
  *pdwVersion = atr[n + 2];
  return 0;
}

uint32_t GetTotalSize(void* hCard, uint32_t* pdwSize) {
  uint8_t ans[128];
  uint32_t rc = query(hCard, 0x0D, 2, ans, sizeof ans);
  // Two big-endian bytes are multiplied by 1024, so 00 40 gives 65,536.
  if (rc == 0) *pdwSize = ((static_cast<uint32_t>(ans[0]) << 8) | ans[1]) * 1024;
  return rc;
}

uint32_t GetFreeSize(void* hCard, uint32_t* pdwSize) {
  uint8_t ans[128];
  uint32_t rc = query(hCard, 0x02, 2, ans, sizeof ans);
  if (rc != 0) return rc;
  // Any value but FF FF is the two-byte result. FF FF leads to a second query for four big-endian
  // bytes.
  if (ans[0] != 0xFF || ans[1] != 0xFF) {
    *pdwSize = (static_cast<uint32_t>(ans[0]) << 8) | ans[1];
    return 0;
  }
  rc = query(hCard, 0x02, 4, ans, sizeof ans);
  if (rc == 0)
    *pdwSize = (static_cast<uint32_t>(ans[0]) << 24) | (static_cast<uint32_t>(ans[1]) << 16) |
               (static_cast<uint32_t>(ans[2]) << 8) | ans[3];
  return rc;
}

uint32_t GetCategory(void* hCard, uint32_t* pdwCategory) {
  uint8_t ans[128];
  uint32_t len = sizeof ans, sw = 0;
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x17, 0x01, ans, &len, &sw);
  if (rc != 0) return queryFail(rc);
  *pdwCategory = 0;
  if (sw == 0x9000 && len >= 1) CategoryOfAnswer(ans[0], pdwCategory);
  return 0;
}

bool CategoryOfAnswer(uint8_t answer, uint32_t* pdwCategory) {
  static constexpr struct {
    uint8_t answer;
    uint32_t category;
  } kTable[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x03, 3}, {0x10, 4}, {0x30, 4}};
  for (const auto& e : kTable) {
    if (e.answer != answer) continue;
    *pdwCategory = e.category;
    return true;
  }
  return false;
}

uint32_t GetDevBufLen(void* hCard, uint32_t* pdwLen) {
  uint8_t ans[128];
  uint32_t rc = query(hCard, 0x0B, 2, ans, sizeof ans);
  if (rc == 0) *pdwLen = (static_cast<uint32_t>(ans[0]) << 8) | ans[1];
  return rc;
}

uint32_t MRC_GetDevInfo(void* hCard, COSDEVINFO* pDevInfo) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pDevInfo = 0x%llX", LogPtr(hCard), LogPtr(pDevInfo));
  if (!hCard || !pDevInfo) return COS_BAD_ARG();
  // The vendor id is set first, so a later failure returns a partly filled struct.
  pDevInfo->dwVendorId = kVendorId;
  uint32_t rc = GetTotalSize(hCard, &pDevInfo->dwTotalSize);
  if (rc == 0) rc = GetFreeSize(hCard, &pDevInfo->dwFreeSize);
  if (rc != 0) return COS_FAIL(rc);
  // A failed version read is ignored, and dwCosVersion keeps whatever it held.
  GetCOSVer(hCard, &pDevInfo->dwCosVersion);
  pDevInfo->dwFixed = 3;
  rc = GetCategory(hCard, &pDevInfo->dwCategory);
  if (rc == 0) rc = GetDevBufLen(hCard, &pDevInfo->dwBufLen);
  if (rc != 0) return COS_FAIL(rc);
  std::memset(pDevInfo->szChipSerial, 0, sizeof pDevInfo->szChipSerial);
  const CosTransport& t = cosapi::Transport();
  // The serial is zero-filled when the transport has no serial function or that function fails.
  if (!t.DMGetSerialNum || t.DMGetSerialNum(hCard, pDevInfo->szChipSerial) != 0)
    std::memset(pDevInfo->szChipSerial, 0, sizeof pDevInfo->szChipSerial);
  // The buffer holds two hex characters per serial byte plus a terminator, used only for the debug
  // log.
  char hex[2 * sizeof pDevInfo->szChipSerial + 1] = {};
  HexEncodeBytes(pDevInfo->szChipSerial, sizeof pDevInfo->szChipSerial, hex, sizeof hex);
  ZVLOG(zvlog::D, 0, "pDevInfo->szChipSerial = %s", hex);
  return 0;
}

uint32_t MRC_GetDevSafeState(void* hCard, uint32_t* pdwDevSafeState) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pdwDevSafeState = 0x%llX", LogPtr(hCard), LogPtr(pdwDevSafeState));
  if (!hCard || !pdwDevSafeState) return COS_BAD_ARG();
  *pdwDevSafeState = 0;
  uint8_t ans[4];
  uint32_t len = sizeof ans, sw = 0;
  // GET DATA 00 03 returns two big-endian bytes, so 01 02 gives 0x0102.
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x03, 0x02, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000 || len < 2) return COS_FAIL(COS_ERR_STATUS_WORD);
  uint16_t state = 0;
  GetWordBE(ans, &state);
  *pdwDevSafeState = state;
  return 0;
}

uint32_t MRC_ReadReservedSection(void* hCard, uint32_t dwSectionID, uint8_t* pbyData, uint32_t* pdwDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwSectionID = 0x%0X , pbyData = 0x%llX , pdwDataLen = 0x%llX", LogPtr(hCard),
               dwSectionID, LogPtr(pbyData), LogPtr(pdwDataLen));
  if (!hCard || !pbyData || !pdwDataLen || *pdwDataLen == 0) return COS_BAD_ARG();
  const uint32_t s = sectionSize(dwSectionID);
  if (s == 0) return COS_FAIL(COS_ERR_ARGUMENT_SET);
  // The caller's buffer must hold the whole section size, even though at most s - 1 bytes are
  // returned.
  if (*pdwDataLen < s) return COS_FAIL(COS_ERR_SECTION_BUFFER);
  uint8_t ans[kSectionAnswer] = {};
  uint32_t len = 0, sw = 0;
  uint32_t rc = readSection(hCard, dwSectionID, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000 || len < 1) return COS_FAIL(COS_ERR_STATUS_WORD);
  // The length byte counts no further than the answer and the section.
  const uint32_t d = std::min({static_cast<uint32_t>(ans[0]), len - 1, s - 1});
  std::memcpy(pbyData, ans + 1, d);
  *pdwDataLen = d;
  return 0;
}

uint32_t MRC_WriteReservedSection(void* hCard, uint32_t dwSectionID, const uint8_t* pbyData, uint32_t dwDataLen,
                                  uint32_t bRepeatWrite) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwSectionID = 0x%0X , pbyData = 0x%llX , dwDataLen = 0x%0X , bRepeatWrite = 0x%0X",
               LogPtr(hCard), dwSectionID, LogPtr(pbyData), dwDataLen, bRepeatWrite);
  if (!hCard || !pbyData) return COS_BAD_ARG();
  const uint32_t s = sectionSize(dwSectionID);
  if (s == 0) return COS_FAIL(COS_ERR_ARGUMENT_SET);
  // Two bytes go to the flag and length, so section 0 takes up to 62 bytes and section 2 up to
  // 190.
  if (dwDataLen > s - 2) return COS_BAD_ARG_NAMED("dwDataLen");
  cosapi::Apdu cmd(0x80, 0x85, 0x01, static_cast<uint8_t>(dwSectionID), s);
  // Lc is always the full section size. Flag, length, data and zero padding together make exactly
  // s bytes.
  cmd.lc(s);
  cmd.put(static_cast<uint8_t>(bRepeatWrite));
  cmd.put(static_cast<uint8_t>(dwDataLen));
  cmd.put(pbyData, dwDataLen);
  cmd.zeros(s - 2 - dwDataLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_ReadDSN(void* hCard, uint8_t* pbyDSN, uint32_t* pdwBUfLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyDSN = 0x%llX , pdwBUfLen = 0x%llX", LogPtr(hCard), LogPtr(pbyDSN),
               LogPtr(pdwBUfLen));
  if (!hCard || !pbyDSN || !pdwBUfLen) return COS_BAD_ARG();
  uint8_t ans[kSectionAnswer] = {};
  uint32_t len = 0, sw = 0;
  uint32_t rc = readSection(hCard, 0, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw == 0x6D00) return COS_FAIL(COS_ERR_NOT_SUPPORTED);
  if (sw != 0x9000 || len < 1) return COS_FAIL(COS_ERR_INVALID_DATA);
  // Only the first 64 bytes of the answer are considered.
  len = std::min(len, kSection0);
  // A first byte of 2 or less is taken as the flag of the layout with a length byte at offset 1.
  if (ans[0] <= 2) {
    const uint32_t n = len >= 2 ? ans[1] : 0;
    // A length past the DSN's room or the answer is no DSN.
    if (len < 2 || n > kDsnMax || n > len - 2) {
      *pdwBUfLen = 0;
      return COS_FAIL(COS_ERR_INVALID_DATA);
    }
    std::memcpy(pbyDSN, ans + 2, n);
    *pdwBUfLen = n;
    return 0;
  }
  // Older layout: the DSN runs up to the first FF.
  const uint32_t n = static_cast<uint32_t>(std::find(ans, ans + len, 0xFF) - ans);
  std::memcpy(pbyDSN, ans, n);
  *pdwBUfLen = n;
  return 0;
}

uint32_t MRC_WriteDSN(void* hCard, const uint8_t* pbyDSN, uint32_t dwBUfLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyDSN = 0x%llX , dwBUfLen = 0x%0X", LogPtr(hCard), LogPtr(pbyDSN), dwBUfLen);
  // The DSN must be 1 to 57 bytes so that it ends before offset 59.
  if (!hCard || !pbyDSN || dwBUfLen < 1 || dwBUfLen > kDsnWriteMax) return COS_BAD_ARG();
  uint8_t ans[kSectionAnswer] = {};
  uint32_t len = 0, sw = 0;
  uint32_t rc = readSection(hCard, 0, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw == 0x6D00) return COS_FAIL(COS_ERR_NOT_IMPLEMENTED);
  // At least five answer bytes are needed to carry the product code over.
  if (sw != 0x9000 || len < kPcodeTail) return COS_FAIL(COS_ERR_STATUS_WORD);
  // The product code and version (the answer's last five bytes) stay.
  cosapi::Bytes data(kSection0);
  data.put(0x01);
  data.put(static_cast<uint8_t>(dwBUfLen));
  data.put(pbyDSN, dwBUfLen);
  data.zeros(kPcodeAt - data.size());
  // The tail is taken at len - 5, which for a 64-byte answer is offset 59.
  data.put(ans + len - kPcodeTail, kPcodeTail);
  return writeSection0(hCard, data, false);
}

uint32_t MRC_ReadPCODE(void* hCard, uint32_t* pdwPCODE, uint32_t* pdwVersion) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pdwPCODE = 0x%llX , pdwVersion = 0x%llX", LogPtr(hCard), LogPtr(pdwPCODE),
               LogPtr(pdwVersion));
  if (!hCard || !pdwPCODE || !pdwVersion) return COS_BAD_ARG();
  uint8_t ans[kSectionAnswer] = {};
  uint32_t len = 0, sw = 0;
  uint32_t rc = readSection(hCard, 0, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw == 0x9000) {
    if (len < kPcodeTail) return COS_FAIL(COS_ERR_STATUS_WORD);
    *pdwVersion = ans[len - 1];
    *pdwPCODE = getCode(ans + len - kPcodeTail);
    return 0;
  }
  if (sw != 0x6D00) return COS_FAIL(COS_ERR_STATUS_WORD);
  uint8_t file[kSection0] = {};
  uint32_t got = 0;
  rc = MRC_SelMF(hCard);
  if (rc == 0) rc = MRC_SelEF(hCard, kPcodeFile);
  if (rc == 0) rc = MRC_ReadEF(hCard, 0, kSection0, file, &got);
  if (rc != 0) return COS_FAIL(rc);
  *pdwPCODE = getCode(file + kPcodeAt);
  *pdwVersion = (*pdwVersion & ~0xFFu) | file[kPcodeAt + 4];
  return 0;
}

uint32_t MRC_WritePCODE(void* hCard, uint32_t dwPCODE, uint32_t dwVersion) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPCODE = 0x%0X , dwVersion = 0x%0X", LogPtr(hCard), dwPCODE, dwVersion);
  if (!hCard) return COS_BAD_ARG();
  // The flag is always 1, and 6580 is not mapped to a memory-write error.
  return writeCode(hCard, dwPCODE, dwVersion, 1, false);
}

uint32_t MRC_WritePCODEEx(void* hCard, uint32_t dwPCODE, uint32_t dwVersion, uint32_t flag) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPCODE = 0x%0X , dwVersion = 0x%0X , flag = 0x%0X", LogPtr(hCard), dwPCODE,
               dwVersion, flag);
  if (!hCard) return COS_BAD_ARG();
  // Any nonzero flag is written as 1, and 6580 maps to COS_ERR_MEMORY_WRITE.
  return writeCode(hCard, dwPCODE, dwVersion, flag ? 1 : 0, true);
}

uint32_t MRC_UnLockUserDev(void* hCard, const uint8_t* pbyUnlockCode, uint32_t dwUnLockCodeLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyUnlockCode = 0x%llX , dwUnLockCodeLen = 0x%0X", LogPtr(hCard),
               LogPtr(pbyUnlockCode), dwUnLockCodeLen);
  if (!hCard || !pbyUnlockCode || dwUnLockCodeLen > 0xFF) return COS_BAD_ARG();
  // The command is class 84, INS 24, P1 2A, P2 02, with the unlock code as data of up to 255
  // bytes.
  cosapi::Apdu cmd(0x84, 0x24, 0x2A, 0x02, dwUnLockCodeLen);
  cmd.withData(pbyUnlockCode, dwUnLockCodeLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_GetTimepiece(void* hCard, SYSTEMTIME* pSystime) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pSystime = 0x%llX", LogPtr(hCard), LogPtr(pSystime));
  if (!hCard || !pSystime) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x80, 0x34, 0x00, 0x00);
  cmd.le(kClockLen);
  uint8_t ans[128];
  uint32_t len = sizeof ans, sw = 0;
  uint32_t rc = cosapi::Exchange(hCard, cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000 || len < kClockLen) return COS_FAIL(COS_ERR_STATUS_WORD);
  uint16_t v[kClockLen];
  // Each nibble is one decimal digit, so 0x59 becomes 59. Nibbles above 9 are not checked.
  for (uint32_t i = 0; i < kClockLen; ++i) v[i] = static_cast<uint16_t>((ans[i] >> 4) * 10 + (ans[i] & 0x0F));
  pSystime->wYear = static_cast<uint16_t>(2000 + v[0]);
  pSystime->wMonth = v[1];
  pSystime->wDay = v[2];
  pSystime->wHour = v[3];
  pSystime->wMinute = v[4];
  pSystime->wSecond = v[5];
  return 0;
}

uint32_t MRC_LCDSingDada(void* hCard, const uint8_t* pSingDada, uint32_t dwBufLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pSingDada = 0x%llX , dwBufLen = 0x%0X", LogPtr(hCard), LogPtr(pSingDada), dwBufLen);
  // The command takes 1 to 255 bytes of data.
  if (!hCard || !pSingDada || dwBufLen == 0 || dwBufLen > 0xFF) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x80, 0x4E, 0x00, 0x00, dwBufLen);
  cmd.withData(pSingDada, dwBufLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_LCDDownloadMatrix(void* hCard, uint32_t dwMatrixMode, uint32_t dwDataIdentifier,
                               const uint8_t* pbyDataBuf, uint32_t dwBufSize) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwMatrixMode = 0x%0X , dwDataIdentifier = 0x%0X , pbyDataBuf = 0x%llX , "
               "dwBufSize = 0x%0X",
               LogPtr(hCard), dwMatrixMode, dwDataIdentifier, LogPtr(pbyDataBuf), dwBufSize);
  if (!hCard || !pbyDataBuf || dwBufSize > 0xFF) return COS_BAD_ARG();
  // Mode and identifier are cut to their low bytes for P1 and P2.
  cosapi::Apdu cmd(0x80, 0x40, static_cast<uint8_t>(dwMatrixMode), static_cast<uint8_t>(dwDataIdentifier), dwBufSize);
  cmd.withData(pbyDataBuf, dwBufSize);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_STATUS_WORD);
}
