/*
 * Builds and sends the card's file-system commands: creating, selecting, activating and deleting
 * the MF, DFs and EFs, reading and updating the selected EF in chunks, reading an EF's size from
 * its select answer, and reading seal data piece by piece. Each function checks its arguments and
 * fills an Apdu. It then either hands the Apdu to SimpleCommand with a table of expected status
 * words, or exchanges it directly and reads the status word itself. Which file is selected is
 * state held on the card: MRC_ReadEF and MRC_WriteEF take no file id and act on whatever the last
 * select chose, so callers select first. Offsets travel in P1/P2, so reads and writes stay below
 * 0x10000.
 */
#include "CosAPI/CosFileFun.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CosLog.h"

using cosapi::LogPtr;
using cosapi::Sw;
using cosapi::SwAny61;

namespace {

// Reads and writes put the offset's high byte in P1 and low byte in P2, so dwPos plus the length
// may reach but not pass 0x10000.
constexpr uint32_t kOffsetLimit = 0x10000;  // offsets are 16-bit
constexpr uint32_t kMinDFName = 5;
constexpr uint32_t kMaxDFName = 10;
// Seal data is requested in pieces of at most 2048 bytes, received into a 3000-byte answer buffer.
constexpr uint32_t kSealPiece = 2048;
constexpr uint32_t kSealAnswer = 3000;

// A DF name is optional: a null name always passes, and a given name must be 5 to 10 bytes long,
// so length 4 or 11 is rejected.
bool badName(const uint8_t* name, uint32_t len) { return name && (len < kMinDFName || len > kMaxDFName); }

// The file reference of SELECT and DELETE: 02 and the file id, or the DF name
// with its length (P1 04 is the caller's, as the name forms need it).
void fileRef(cosapi::Apdu& cmd, uint32_t fid, const uint8_t* name, uint32_t nameLen) {
  // The name form sends the name as the whole data field; the id form sets Lc to 2 and sends the
  // id as a word.
  if (name) {
    cmd.withData(name, nameLen);
  } else {
    cmd.lc(2);
    cmd.putWord(fid);
  }
}

}  // namespace

uint32_t MRC_CreateMF(void* hCard, uint8_t* pbyCtrlCode, uint32_t dwRight) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , pbyCtrlCode = 0x%llX", LogPtr(hCard), LogPtr(pbyCtrlCode));
  if (!hCard) return COS_BAD_ARG();
  // The MF gets fixed id 3F00, the bytes 38 00, the caller's rights word and this ten-byte name: 2
  // + 2 + 2 + 10 = 16 data bytes, matching Lc.
  static const uint8_t kMFName[10] = {'V', 'o', 'r', 's', 'a', 'n', 0, 0, 0, 0};
  cosapi::Apdu cmd(0x80, 0xE0, 0x00, 0x00, 16);
  cmd.lc(16);
  cmd.putWord(0x3F00);
  cmd.put(0x38);
  cmd.put(0x00);
  cmd.putWord(dwRight);
  cmd.put(kMFName, sizeof kMFName);
  // Only 9000 counts as success; every other status word becomes COS_ERR_CREATE_MF.
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_CREATE_MF);
}

uint32_t MRC_SelMF(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  // SELECT by id with P1 00; a 61xx answer, which announces waiting response data, counts as
  // success like 9000, and 6A81 is reported as the MF missing.
  cosapi::Apdu cmd(0x00, 0xA4, 0x00, 0x00, 2);
  fileRef(cmd, 0x3F00, nullptr, 0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), SwAny61(0), Sw(0x6A81, COS_ERR_MF_NOT_FOUND)},
                               COS_ERR_STATUS_WORD);
}

uint32_t MRC_ActiveMF(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  // The activate command carries no file reference, so the MF must be the current file first; a
  // failed select stops before anything is activated.
  uint32_t rc = MRC_SelMF(hCard);
  if (rc != 0) return COS_FAIL(rc);
  cosapi::Apdu cmd(0x00, 0x44, 0x00, 0x00);
  cmd.le(0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0)}, COS_ERR_ACTIVE_MF);
}

uint32_t MRC_DelMF(void* hCard) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX", LogPtr(hCard));
  if (!hCard) return COS_BAD_ARG();
  // DELETE with no data field acts on the current file; 6982 is reported as COS_ERR_SECURITY
  // rather than the generic delete error.
  cosapi::Apdu cmd(0x00, 0xE4, 0x00, 0x00);
  cmd.le(0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)},
                               COS_ERR_DELETE_MF);
}

uint32_t MRC_CreateDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen,
                      uint32_t dwDFRight) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwDFID = 0x%0X , pbyDFName = 0x%llX , dwDFNameLen = 0x%0X , dwDFRight = 0x%0X",
               LogPtr(hCard), dwDFID, LogPtr(pbyDFName), dwDFNameLen, dwDFRight);
  // The name length is checked here, before the command buffer is filled from it.
  if (!hCard || badName(pbyDFName, dwDFNameLen)) return COS_BAD_ARG();
  // With no name, the DF gets these five bytes followed by its own id as a word, so Lc is 6 + 5 +
  // 2 = 13; with a name of length L, Lc is 6 + L, at most 16, the buffer's capacity.
  static const uint8_t kDefaultName[5] = {'V', 'o', 'r', 'D', 'F'};
  cosapi::Apdu cmd(0x80, 0xE0, 0x00, 0x00, 6 + kMaxDFName);
  cmd.lc(6 + (pbyDFName ? dwDFNameLen : sizeof kDefaultName + 2));
  cmd.putWord(dwDFID);
  cmd.put(0x38);
  cmd.put(0x00);
  cmd.putWord(dwDFRight);
  if (pbyDFName) {
    cmd.put(pbyDFName, dwDFNameLen);
  } else {
    cmd.put(kDefaultName, sizeof kDefaultName);
    cmd.putWord(dwDFID);
  }
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6A84, COS_ERR_NO_SPACE), Sw(0x6982, COS_ERR_SECURITY)},
                               COS_ERR_CREATE_DF);
}

uint32_t MRC_SelDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwDFID = 0x%0X , pbyDFName = 0x%llX , dwDFNameLen = 0x%0X", LogPtr(hCard), dwDFID,
               LogPtr(pbyDFName), dwDFNameLen);
  if (!hCard || badName(pbyDFName, dwDFNameLen)) return COS_BAD_ARG();
  // P1 04 selects by DF name and P1 00 by id; a capacity of kMaxDFName covers both the 10-byte
  // name and the 2-byte id.
  cosapi::Apdu cmd(0x00, 0xA4, pbyDFName ? 0x04 : 0x00, 0x00, kMaxDFName);
  fileRef(cmd, dwDFID, pbyDFName, dwDFNameLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), SwAny61(0), Sw(0x6A82, COS_ERR_DF_NOT_FOUND)},
                               COS_ERR_STATUS_WORD);
}

uint32_t MRC_DelDF(void* hCard, uint32_t dwDFID, const uint8_t* pbyDFName, uint32_t dwDFNameLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwDFID = 0x%0X , pbyDFName = 0x%llX , dwDFNameLen = 0x%0X", LogPtr(hCard), dwDFID,
               LogPtr(pbyDFName), dwDFNameLen);
  if (!hCard || badName(pbyDFName, dwDFNameLen)) return COS_BAD_ARG();
  // Same reference rule as MRC_SelDF, but here a missing DF is reported from 6A81, not 6A82.
  cosapi::Apdu cmd(0x00, 0xE4, pbyDFName ? 0x04 : 0x00, 0x00, kMaxDFName);
  fileRef(cmd, dwDFID, pbyDFName, dwDFNameLen);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6A81, COS_ERR_DF_NOT_FOUND)}, COS_ERR_STATUS_WORD,
                               COS_ERR_TRANSPORT);
}

uint32_t MRC_CreateEF(void* hCard, uint32_t dwEFID, uint32_t dwEFType, uint32_t dwEFRight, uint32_t dwEFLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X , dwEFType = 0x%0X , dwEFRight = 0x%0X , dwEFLen = 0x%0X",
               LogPtr(hCard), dwEFID, dwEFType, dwEFRight, dwEFLen);
  // A zero-length EF is rejected; any other length goes to the card as a word.
  if (!hCard || dwEFLen == 0) return COS_BAD_ARG();
  // Only the low 16 bits of the id are compared: for EF 3F01 the rights become 0F00 and the length
  // 1018, whatever the caller passed.
  if ((dwEFID & 0xFFFF) == 0x3F01) {
    dwEFRight = 0x0F00;
    dwEFLen = 0x1018;
  }
  // The data is the id word, the type byte, a zero byte, the rights word and the length word: 2 +
  // 1 + 1 + 2 + 2 = 8 bytes.
  cosapi::Apdu cmd(0x80, 0xE0, 0x00, 0x00, 8);
  cmd.lc(8);
  cmd.putWord(dwEFID);
  cmd.put(static_cast<uint8_t>(dwEFType));
  cmd.put(0x00);
  cmd.putWord(dwEFRight);
  cmd.putWord(dwEFLen);
  return cosapi::SimpleCommand(
      hCard, cmd,
      {Sw(0x9000, 0), Sw(0x6A84, COS_ERR_NO_SPACE), Sw(0x6A80, COS_ERR_EF_EXISTS), Sw(0x6982, COS_ERR_SECURITY)},
      COS_ERR_CREATE_EF);
}

uint32_t MRC_SelEF(void* hCard, uint32_t dwEFID) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X", LogPtr(hCard), dwEFID);
  if (!hCard) return COS_BAD_ARG();
  // P1 02 selects an EF by id under the current DF, so the DF must already be selected.
  cosapi::Apdu cmd(0x00, 0xA4, 0x02, 0x00, 2);
  fileRef(cmd, dwEFID, nullptr, 0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), SwAny61(0), Sw(0x6A82, COS_ERR_EF_NOT_FOUND)},
                               COS_ERR_STATUS_WORD);
}

uint32_t MRC_DelEF(void* hCard, uint32_t dwEFID) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X", LogPtr(hCard), dwEFID);
  if (!hCard) return COS_BAD_ARG();
  // Unlike MRC_SelEF, a 61xx answer is not accepted here; only 9000 succeeds.
  cosapi::Apdu cmd(0x00, 0xE4, 0x02, 0x00, 2);
  fileRef(cmd, dwEFID, nullptr, 0);
  return cosapi::SimpleCommand(hCard, cmd, {Sw(0x9000, 0), Sw(0x6A82, COS_ERR_EF_NOT_FOUND)}, COS_ERR_STATUS_WORD);
}

uint32_t MRC_ReadEF(void* hCard, uint32_t dwPos, uint32_t dwDataLen, uint8_t* pbyData, uint32_t* pdwReadLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPos = 0x%0X , dwDataLen = 0x%0X , pbyData = 0x%llX , pdwReadLen = 0x%llX",
               LogPtr(hCard), dwPos, dwDataLen, LogPtr(pbyData), LogPtr(pdwReadLen));
  if (!hCard || !pbyData || !pdwReadLen) return COS_BAD_ARG();
  *pdwReadLen = 0;
  // The sum is taken in 64 bits, so a huge dwDataLen cannot wrap past the check: dwPos FF00 with
  // 0x100 bytes reaches exactly 0x10000 and passes, while 0x101 bytes fail. *pdwReadLen was
  // cleared first, so it reflects partial reads on failure.
  if (static_cast<uint64_t>(dwPos) + dwDataLen > kOffsetLimit) return COS_BAD_ARG_NAMED("dwPos");
  // The chunk size comes from MaxRecvLen; zero would divide by zero just below.
  const uint32_t c = MaxRecvLen;
  if (c == 0 || c > 0xFFFF) return COS_BAD_ARG_NAMED("MaxRecvLen");
  // The data is read as n chunks of c bytes, the last holding the remainder r when there is one.
  // With c = 256 and 600 bytes, r = 88 and n = 3, asking 256, 256 and 88 bytes at dwPos, dwPos+256
  // and dwPos+512.
  const uint32_t r = dwDataLen % c;
  const uint32_t n = dwDataLen / c + (r ? 1 : 0);
  // A zero dwDataLen gives n = 0 and returns success with nothing read and no exchange.
  if (n == 0) return 0;
  // The buffer holds one full chunk plus 16 spare bytes; ansLen is reset to this capacity before
  // each exchange, because the exchange passes the received length back through it.
  std::unique_ptr<uint8_t[]> ans(new (std::nothrow) uint8_t[c + 16]);
  if (!ans) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);

  uint32_t offset = dwPos;
  for (uint32_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    const uint32_t ask = (last && r) ? r : c;
    ZVLOG(zvlog::D, 0, "wCount = %d, wReadNum = %d", n, i);
    // READ BINARY with the offset's high byte in P1 and low byte in P2, and the chunk size as an
    // extended Le.
    cosapi::Apdu cmd(0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
    cmd.leExt(ask);
    uint32_t ansLen = c + 16;
    uint32_t sw = 0;
    ZVLOG(zvlog::D, 0, "DMTransmit begin");
    uint32_t rc = cosapi::Exchange(hCard, cmd, ans.get(), &ansLen, &sw);
    ZVLOG(zvlog::D, 0, "DMTransmit end");
    if (rc != 0) return rc;
    // Chunk i always lands at i * c in the caller's buffer, so pbyData must hold dwDataLen bytes.
    uint8_t* dst = pbyData + static_cast<size_t>(i) * c;
    if (sw == 0x9000) {
      // A short answer is still copied and counted in *pdwReadLen before the read fails, so the
      // caller sees how much arrived.
      const uint32_t got = std::min(ansLen, ask);
      std::memcpy(dst, ans.get(), got);
      *pdwReadLen += got;
      if (got < ask) return COS_FAIL(COS_ERR_READ);
      offset += c;
      continue;
    }
    // Only the last chunk may be asked again; a 6Cxx on an earlier chunk, or any other status
    // word, ends the read with COS_ERR_READ.
    if (!last || (sw >> 8) != 0x6C) return COS_FAIL(COS_ERR_READ);
    // Wrong length on the last chunk: ask again for what the key has.
    const uint32_t le = sw & 0xFF;
    cosapi::Apdu again(0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
    again.leExt(le);
    ansLen = c + 16;
    rc = cosapi::Exchange(hCard, again, ans.get(), &ansLen, &sw);
    if (rc != 0) return rc;
    if (sw == 0x6982) return COS_FAIL(COS_ERR_SECURITY);
    if (sw != 0x9000) return COS_FAIL(COS_ERR_READ);
    // The copy never exceeds what this chunk asked for: with ask 88 and a 6C50 answer, le is 0x50
    // = 80 and at most 80 bytes are stored.
    const uint32_t want = std::min(le, ask);
    const uint32_t got = std::min(ansLen, want);
    std::memcpy(dst, ans.get(), got);
    *pdwReadLen += got;
    if (got < want) return COS_FAIL(COS_ERR_READ);
    // The retried chunk is the last one, so the read ends here.
    return 0;
  }
  return 0;
}

uint32_t MRC_WriteEF(void* hCard, uint32_t dwPos, const uint8_t* pbyData, uint32_t* pdwDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwPos = 0x%0X , pbyData = 0x%llX , pdwDataLen = 0x%llX", LogPtr(hCard), dwPos,
               LogPtr(pbyData), LogPtr(pdwDataLen));
  if (!hCard || !pbyData || !pdwDataLen) return COS_BAD_ARG();
  // *pdwDataLen is only read: it gives the length to write and is not updated with the amount
  // written.
  const uint32_t total = *pdwDataLen;
  if (static_cast<uint64_t>(dwPos) + total > kOffsetLimit) return COS_BAD_ARG_NAMED("dwPos");
  // Chunks follow the MRC_ReadEF rule with MaxSendLen: with c = 200 and 500 bytes, the chunks are
  // 200, 200 and 100.
  const uint32_t c = MaxSendLen;
  if (c == 0 || c > 0xFFFF) return COS_BAD_ARG_NAMED("MaxSendLen");
  const uint32_t r = total % c;
  const uint32_t n = total / c + (r ? 1 : 0);
  if (n == 0) return 0;
  // When the chunk size is 250 or more, every chunk, including a short last one, gets an extended
  // Lc; smaller chunk sizes use a one-byte Lc.
  const bool extended = c >= 250;

  uint32_t offset = dwPos;
  const uint8_t* src = pbyData;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t chunk = (i + 1 == n && r) ? r : c;
    cosapi::Apdu cmd(0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), chunk);
    if (extended) {
      cmd.lcExt(chunk);
    } else {
      cmd.lc(chunk);
    }
    cmd.put(src, chunk);
    // The command buffer is sized per chunk, so a failed allocation is caught here, before
    // anything is sent for this chunk.
    if (!cmd.allocated()) return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
    uint8_t ans[128];
    uint32_t ansLen = sizeof ans;
    uint32_t sw = 0;
    uint32_t rc = cosapi::Exchange(hCard, cmd, ans, &ansLen, &sw);
    if (rc != 0) return rc;
    // Answer data is ignored. Only 9000 continues; 6982 maps to COS_ERR_SECURITY and the rest to
    // COS_ERR_UPDATE, and chunks already sent stay written.
    rc = cosapi::MapSw(sw, {Sw(0x9000, 0), Sw(0x6982, COS_ERR_SECURITY)}, COS_ERR_UPDATE);
    if (rc != 0) return COS_FAIL(rc);
    offset += c;
    src += c;
  }
  return 0;
}

namespace cosapi {
// Scans for the bytes 9F 0C and reads the bytes at i+6 and i+7 as a high/low size, returning i+6.
// With the tag at index 2, the size comes from bytes 8 and 9 and the answer must be at least 10
// bytes long, else -1. Only the first match is used.
int FindFciSize(const uint8_t* fci, uint32_t len, uint32_t* size) {
  for (uint32_t i = 0; i + 1 < len; ++i) {
    if (fci[i] != 0x9F || fci[i + 1] != 0x0C) continue;
    if (static_cast<uint64_t>(i) + 7 >= len) return -1;
    *size = (static_cast<uint32_t>(fci[i + 6]) << 8) | fci[i + 7];
    return static_cast<int>(i + 6);
  }
  return -1;
}
}  // namespace cosapi

// Selects the EF by id, which makes it the current file, and takes its size from the FCI in the
// select answer.
uint32_t MRC_GetEFSize(void* hCard, uint32_t dwEFID, uint32_t* pdwFileSize) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwEFID = 0x%0X , pdwFileSize = 0x%llX", LogPtr(hCard), dwEFID, LogPtr(pdwFileSize));
  if (!hCard || !pdwFileSize) return COS_BAD_ARG();
  cosapi::Apdu cmd(0x00, 0xA4, 0x02, 0x00, 2);
  fileRef(cmd, dwEFID, nullptr, 0);
  uint8_t ans[128] = {};
  uint32_t ansLen = sizeof ans;
  uint32_t sw = 0;
  uint32_t rc = cosapi::Exchange(hCard, cmd, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  rc = cosapi::MapSw(sw, {Sw(0x9000, 0), SwAny61(0), Sw(0x6A82, COS_ERR_EF_NOT_FOUND)}, COS_ERR_STATUS_WORD);
  if (rc != 0) return COS_FAIL(rc);
  uint32_t size = 0;
  // A select answer without the 9F 0C tag, or with too few bytes after it, is an answer-format
  // error.
  if (cosapi::FindFciSize(ans, ansLen, &size) < 0) return COS_FAIL(COS_ERR_ANSWER_FORMAT);
  *pdwFileSize = size;
  return 0;
}

// Reads record dwRecordNo in pieces until dwTotalLen bytes have arrived. P1/P2 carry the running
// offset and the record number is the single data byte.
uint32_t MRC_ReadSealData(void* hCard, uint32_t dwRecordNo, uint32_t dwTotalLen, uint8_t* pbyData,
                          uint32_t* pdwDataLen) {
  COS_LOG_IN();
  COS_LOG_ARGS("hCard = 0x%llX , dwRecordNo = 0x%0X , dwTotalLen = 0x%0X , pbyData = 0x%llX , pdwDataLen = 0x%llX",
               LogPtr(hCard), dwRecordNo, dwTotalLen, LogPtr(pbyData), LogPtr(pdwDataLen));
  if (!hCard || !pbyData || !pdwDataLen) return COS_BAD_ARG();
  *pdwDataLen = 0;
  if (dwTotalLen > kOffsetLimit) return COS_BAD_ARG_NAMED("dwTotalLen");
  // A zero total returns before any command, with *pdwDataLen left at 0.
  if (dwTotalLen == 0) return 0;
  std::vector<uint8_t> ans;
  try {
    ans.resize(kSealAnswer);
  } catch (const std::bad_alloc&) {
    return COS_FAIL(COS_ERR_NOT_ENOUGH_MEMORY);
  }
  uint32_t offset = 0;
  uint32_t remaining = dwTotalLen;
  while (remaining > 0) {
    // With dwTotalLen 5000, the pieces asked are 2048, 2048 and then 904 when each piece comes
    // back full. A shorter piece advances the offset only by what arrived, and the next request
    // asks for the rest.
    const uint32_t ask = std::min(remaining, kSealPiece);
    cosapi::Apdu cmd(0x00, 0xB2, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 1);
    cmd.leExt(ask);
    cmd.put(static_cast<uint8_t>(dwRecordNo));
    uint32_t ansLen = kSealAnswer;
    uint32_t sw = 0;
    uint32_t rc = cosapi::Exchange(hCard, cmd, ans.data(), &ansLen, &sw);
    if (rc != 0) return rc;
    if (sw != 0x9000) return COS_ERR_READ;
    // An empty piece would never end the loop: the file is shorter than asked.
    if (ansLen == 0) return COS_FAIL(COS_ERR_READ);
    // Bytes beyond what is still needed are dropped, so pbyData never receives more than
    // dwTotalLen bytes.
    const uint32_t got = std::min(ansLen, remaining);
    std::memcpy(pbyData + offset, ans.data(), got);
    *pdwDataLen += got;
    offset += got;
    remaining -= got;
  }
  return 0;
}
