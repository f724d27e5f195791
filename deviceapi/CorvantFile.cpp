// Callers' data files on the key: transparent EFs in DF 6F11 / 6F12 with an
// index EF 6F13 in the MF that keeps each file's id and rights.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CorvantCore.h"

namespace {

// The index is EF 6F13 in the MF: 300 bytes holding 50 entries of 6 bytes each (id high, id low,
// delete right, read right, write right, 0xFF).
constexpr uint32_t kIndexEF = 0x6F13;
constexpr uint32_t kIndexLen = 300;
constexpr uint32_t kEntryLen = 6;
constexpr uint32_t kMaxFileSize = 32765;
constexpr uint32_t kIndexFull = 0x88000066;
constexpr uint32_t kNoEntry = 0x88000037;
constexpr uint32_t kRightNotMet = 0x801069F1;
// These right codes are written as-is into the index entry's right bytes and compared there again
// when a file is deleted.
constexpr uint32_t kNeedNoPin = 0, kSOPin = 1, kUserPin = 2;
// Safe states the key reports: user PIN verified, SO PIN verified.
constexpr uint32_t kStateUser = 3, kStateSO = 15;

struct Place {
  uint32_t df;
  uint32_t ef;
};

// Ids whose high byte is 3F, 6F, 7F or FF are placed in DF 6F12 and moved down by 0x3F00 (e.g.
// 0x7F02 becomes EF 0x4002); every other id keeps its value as the EF id in DF 6F11.
Place placeOf(uint32_t fileId) {
  const uint32_t hi = fileId >> 8;
  if (hi == 0x3F || hi == 0x6F || hi == 0x7F || hi == 0xFF) return {0x6F12, fileId - 0x3F00};
  return {0x6F11, fileId};
}

const char* rightName(uint32_t r) {
  return r == kNeedNoPin ? "ZV_NEEDNT_PIN" : r == kSOPin ? "ZV_SO_PIN" : r == kUserPin ? "ZV_USER_PIN" : "?";
}

// The access byte is 0x3F for the SO PIN, 0x1F for the user PIN, and 0x0F for no PIN or any other
// value.
uint8_t accessByte(uint32_t right) { return right == kSOPin ? 0x3F : right == kUserPin ? 0x1F : 0x0F; }

// The MF is selected first so that the DF is found from the root whatever was selected before; the
// first failing code is returned.
uint32_t selectDF(void* dev, uint32_t df) {
  const uint32_t rc = MRC_SelMF(dev);
  return rc ? rc : MRC_SelDF(dev, df, nullptr, 0);
}

// The buffer is filled with 0xFF before the read, and a read shorter than 300 bytes fails with
// 0x8800003F rather than being treated as free entries.
uint32_t readIndex(void* dev, std::vector<uint8_t>* index) {
  index->assign(kIndexLen, 0xFF);
  uint32_t got = 0;
  uint32_t rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_SelEF(dev, kIndexEF);
  if (rc == 0) rc = MRC_ReadEF(dev, 0, kIndexLen, index->data(), &got);
  if (rc == 0 && got < kIndexLen) rc = 0x8800003F;
  return rc;
}

// The index entry of a file id, or -1.
int findEntry(const std::vector<uint8_t>& index, uint32_t fileId) {
  // An entry made entirely of 0xFF bytes is free and is skipped; for any other entry, its first
  // two bytes are the file id in big-endian order.
  for (uint32_t i = 0; i < kIndexLen / kEntryLen; ++i) {
    const uint8_t* e = index.data() + i * kEntryLen;
    const bool freeEntry = std::all_of(e, e + kEntryLen, [](uint8_t b) { return b == 0xFF; });
    if (!freeEntry && ((static_cast<uint32_t>(e[0]) << 8) | e[1]) == fileId) return static_cast<int>(i);
  }
  return -1;
}

// Gives the first free entry, or -1 once all 50 are taken.
int freeEntry(const std::vector<uint8_t>& index) {
  for (uint32_t i = 0; i < kIndexLen / kEntryLen; ++i) {
    const uint8_t* e = index.data() + i * kEntryLen;
    if (std::all_of(e, e + kEntryLen, [](uint8_t b) { return b == 0xFF; })) return static_cast<int>(i);
  }
  return -1;
}

// Entry n is written at byte offset n * 6 of the index EF.
uint32_t writeEntry(void* dev, int entry, const uint8_t bytes[kEntryLen]) {
  uint32_t n = kEntryLen;
  uint32_t rc = MRC_SelMF(dev);
  if (rc == 0) rc = MRC_SelEF(dev, kIndexEF);
  if (rc == 0) rc = MRC_WriteEF(dev, static_cast<uint32_t>(entry) * kEntryLen, bytes, &n);
  return rc;
}

// Selects the EF of a file id (in its DF) and gives its size.
uint32_t selectFile(void* dev, uint32_t fileId, uint32_t* size) {
  const Place p = placeOf(fileId);
  uint32_t rc = selectDF(dev, p.df);
  if (rc == 0) rc = MRC_GetEFSize(dev, p.ef, size);
  if (rc == 0) rc = MRC_SelEF(dev, p.ef);
  return rc;
}

// offset and length within a file of size bytes (in 64 bits: no wrap).
bool within(uint32_t offset, uint32_t len, uint32_t size) {
  // The offset must lie inside the file. With size 100, offset 90 and length 10 the check passes
  // (90 + 10 = 100), while length 11 fails.
  return offset < size && static_cast<uint64_t>(offset) + len <= size;
}

}  // namespace

extern "C" {

// A created file's entry always ends in 0xFF and its rights are at most 2, so it can never look
// like a free entry.
uint32_t KXCreateFile(KXCardContext* hCard, const FileInfo* pInfo) {
  KX_BEGIN;
  if (!pInfo) KX_BAD_ARG();
  const FileInfo f = *pInfo;
  ZVLOG(zvlog::D, 0, "FileInfo.dwFileID [in] = %d , 0x%08x", static_cast<int>(f.dwFileID), f.dwFileID);
  ZVLOG(zvlog::D, 0, "FileInfo.dwFileSize [in] = %d , 0x%08x", static_cast<int>(f.dwFileSize), f.dwFileSize);
  ZVLOG(zvlog::D, 0, "FileInfo.dwDeleteRight [in] = %s", rightName(f.dwDeleteRight));
  ZVLOG(zvlog::D, 0, "FileInfo.dwReadRight [in] = %s", rightName(f.dwReadRight));
  ZVLOG(zvlog::D, 0, "FileInfo.dwWriteRight [in] = %s", rightName(f.dwWriteRight));
  if (f.dwDeleteRight > kUserPin || f.dwReadRight > kUserPin || f.dwWriteRight > kUserPin || f.dwFileID > 0xFFFF ||
      f.dwFileSize > kMaxFileSize)
    KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  const uint8_t entry[kEntryLen] = {static_cast<uint8_t>(f.dwFileID >> 8), static_cast<uint8_t>(f.dwFileID),
                                    static_cast<uint8_t>(f.dwDeleteRight), static_cast<uint8_t>(f.dwReadRight),
                                    static_cast<uint8_t>(f.dwWriteRight), 0xFF};
  // A full index refuses before the EF is made, so no file goes unlisted.
  std::vector<uint8_t> index;
  KX_TRY(readIndex(dev, &index));
  const int slot = freeEntry(index);
  if (slot < 0) KX_RETURN(kIndexFull);
  const Place p = placeOf(f.dwFileID);
  // The read access byte goes in the high byte and the write access byte in the low byte. For
  // example, read needing the user PIN and write needing the SO PIN gives 0x1F3F.
  const uint32_t access = static_cast<uint32_t>(accessByte(f.dwReadRight)) << 8 | accessByte(f.dwWriteRight);
  KX_TRY(selectDF(dev, p.df));
  KX_TRY(MRC_CreateEF(dev, p.ef, 0, access, f.dwFileSize));
  KX_RETURN(writeEntry(dev, slot, entry));
  KX_END;
}

uint32_t KXWriteFile(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwOffset, const uint8_t* pbData,
                     uint32_t dwDataLen) {
  KX_BEGIN;
  // Unlike a read, a write gets no length back: MRC_WriteEF's count is not handed to the caller.
  if (!pbData || dwDataLen == 0 || dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  uint32_t size = 0;
  KX_TRY(selectFile(hCard->hDev, dwFileIndex, &size));
  if (!within(dwOffset, dwDataLen, size)) KX_RETURN(kx::kBadParameter);
  uint32_t n = dwDataLen;
  KX_RETURN(MRC_WriteEF(hCard->hDev, dwOffset, pbData, &n));
  KX_END;
}

uint32_t KXReadFile(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwOffset, uint8_t* pbData,
                    uint32_t* pdwReadLen) {
  KX_BEGIN;
  // *pdwReadLen supplies both the number of bytes to read and the caller's room.
  if (!pdwReadLen || *pdwReadLen == 0 || dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const uint32_t wanted = *pdwReadLen;
  uint32_t size = 0;
  KX_TRY(selectFile(hCard->hDev, dwFileIndex, &size));
  if (!within(dwOffset, wanted, size)) KX_RETURN(kx::kBadParameter);
  std::vector<uint8_t> buf(wanted, 0);
  uint32_t got = 0;
  KX_TRY(MRC_ReadEF(hCard->hDev, dwOffset, wanted, buf.data(), &got));
  // A count from the key larger than the amount asked for is cut back so the copy stays within
  // buf.
  if (got > wanted) got = wanted;
  KX_RETURN(kx::GiveBytes(pbData, pdwReadLen, buf.data(), got));
  KX_END;
}

uint32_t KXDeleteFile(KXCardContext* hCard, uint32_t dwFileIndex) {
  KX_BEGIN;
  if (dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* const dev = hCard->hDev;
  std::vector<uint8_t> index;
  KX_TRY(readIndex(dev, &index));
  const int entry = findEntry(index, dwFileIndex);
  if (entry < 0) KX_RETURN(kNoEntry);
  uint32_t state = 0;
  // If the safe state cannot be read, it is taken as 0, meaning no PIN has been verified.
  if (MRC_GetDevSafeState(dev, &state) != 0) state = 0;
  // The byte at offset 2 of the entry is the delete right.
  const uint8_t right = index[static_cast<size_t>(entry) * kEntryLen + 2];
  // The SO state satisfies a user-PIN right as well, but an SO-PIN right is met only by the SO
  // state; right 0 needs no check.
  const bool userMet = state == kStateUser || state == kStateSO;
  if ((right == kUserPin && !userMet) || (right == kSOPin && state != kStateSO)) KX_RETURN(kRightNotMet);
  const Place p = placeOf(dwFileIndex);
  KX_TRY(selectDF(dev, p.df));
  KX_TRY(MRC_DelEF(dev, p.ef));
  static const uint8_t kFree[kEntryLen] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  (void)writeEntry(dev, entry, kFree);
  KX_RETURN(0);
  KX_END;
}

uint32_t KXGetFileSize(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t* pdwFileSize) {
  KX_BEGIN;
  if (!pdwFileSize || dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const Place p = placeOf(dwFileIndex);
  KX_TRY(selectDF(hCard->hDev, p.df));
  KX_RETURN(MRC_GetEFSize(hCard->hDev, p.ef, pdwFileSize));
  KX_END;
}

uint32_t KXGetFileRight(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t dwRightType, uint32_t* pdwRight) {
  KX_BEGIN;
  if (!pdwRight || dwRightType < 1 || dwRightType > 3 || dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  std::vector<uint8_t> index;
  KX_TRY(readIndex(hCard->hDev, &index));
  const int entry = findEntry(index, dwFileIndex);
  if (entry < 0) {
    *pdwRight = 0;
    KX_RETURN(kNoEntry);
  }
  *pdwRight = index[static_cast<size_t>(entry) * kEntryLen + 1 + dwRightType];
  KX_RETURN(0);
  KX_END;
}

uint32_t KXHasFileExist(KXCardContext* hCard, uint32_t dwFileIndex, uint32_t* pdwFileState) {
  KX_BEGIN;
  if (!pdwFileState || dwFileIndex > 0xFFFF) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const Place p = placeOf(dwFileIndex);
  uint32_t rc = selectDF(hCard->hDev, p.df);
  if (rc == 0) rc = MRC_SelEF(hCard->hDev, p.ef);
  // A missing EF is a normal answer, state 0 with return 0; for any other failure, *pdwFileState
  // is left unchanged and the code is returned.
  if (rc == COS_ERR_EF_NOT_FOUND) {
    *pdwFileState = 0;
    KX_RETURN(0);
  }
  if (rc == 0) *pdwFileState = 1;
  KX_RETURN(rc);
  KX_END;
}

}  // extern "C"
