// The key's category and the fingerprint sensor of keys that have one:
// enrolment into an EF of the MF, query of the enrolment files, and
// verification, through APDUs of their own.
#include <cstdint>

#include "CosAPI/CosApdu.h"
#include "CosAPI/CosBaseFun.h"
#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CorvantCore.h"

namespace {

constexpr uint32_t kSwOk = 0x9000;
// Type, access rights and size that KXFingerprintSet passes to MRC_CreateEF when it makes an
// enrolment EF.
constexpr uint32_t kFingerType = 0x11, kFingerRight = 0x0F1F, kFingerSize = 1;

struct EnrolType {
  uint32_t type;
  uint16_t fid;
};
// Maps an enrolment type to its EF id, so type 20 gives 0x8765. No row holds fid 0, so a type that
// is not listed leaves fid at 0 in KXFingerprintSet, and that call refuses it.
constexpr EnrolType kEnrol[] = {{10, 0x8761}, {11, 0x8762}, {20, 0x8765}, {21, 0x8766}};
// EF ids that query() tries in turn: the first list for type 1, the second for type 2, and none
// for any other type.
constexpr uint16_t kQuery1[] = {0x8761, 0x8762, 0x8763, 0x8764};
constexpr uint16_t kQuery2[] = {0x8187, 0x8287, 0x8387, 0x8487};

struct SwResult {
  uint32_t sw;
  uint32_t rc;
};
// Maps the status word of the verify APDU to the code KXFingerprintVerifyEx returns, so 0x6A82
// gives 0x88000037. A status word not listed gives kVerifyOther.
constexpr SwResult kVerifyResults[] = {
    {0x9000, 0}, {0x6955, 0xE0020013}, {0x6956, 0x8800003D}, {0x6A82, 0x88000037}};
constexpr uint32_t kVerifyOther = 0x88000008;

// One APDU; the status word into *sw.
uint32_t send(void* dev, uint8_t ins, uint8_t p1, const uint8_t* data, size_t n, uint32_t* sw) {
  // Sends CLA 0x80, P2 0 and Lc n. The answer bytes land in a local buffer and are dropped, so
  // only the transport's code and the status word reach the caller.
  cosapi::Apdu cmd(0x80, ins, p1, 0x00, n);
  cmd.withData(data, n);
  uint8_t ans[64];
  uint32_t len = sizeof ans;
  return cosapi::Exchange(dev, cmd, ans, &len, sw);
}

uint32_t verify(void* dev, uint32_t type, uint32_t* sw) {
  const uint8_t second[] = {0x87, 0x65, 0x87, 0x66};
  const uint8_t first[] = {0x87, 0x61, 0x87, 0x62};
  // Type 2 sends the second pair of EF ids, and any other type sends the first pair.
  return send(dev, 0x87, 0x00, type == 2 ? second : first, 4, sw);
}

uint32_t query(void* dev, uint32_t type, uint32_t* result) {
  const uint32_t rc = MRC_SelMF(dev);
  if (rc) {
    *result = rc;
    return rc;
  }
  // The MF is selected first so that the EF ids are looked up under it. *result is written only
  // when that select fails or one of the listed EFs can be selected, and the loop stops at the
  // first such EF.
  const uint16_t* list = type == 1 ? kQuery1 : type == 2 ? kQuery2 : nullptr;
  for (size_t i = 0; list && i < 4; ++i) {
    if (MRC_SelEF(dev, list[i]) == 0) {
      *result = 0;
      break;
    }
  }
  return 0;
}

uint32_t swOrZero(uint32_t sw) { return sw == kSwOk ? 0 : sw; }

}  // namespace

extern "C" {

KX_API uint32_t KXGetCategory(KXCardContext* hCard, uint32_t* pdwCategory) {
  KX_BEGIN;
  if (!pdwCategory) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  uint8_t ans[16];
  uint32_t len = sizeof ans, sw = 0;
  KX_TRY(cosapi::GetData(hCard->hDev, 0x00, 0x17, 0x01, ans, &len, &sw));
  // A status word other than 0x9000, or an empty answer, gives category 0.
  if (sw != kSwOk || len < 1)
    *pdwCategory = 0;
  else
    CategoryOfAnswer(ans[0], pdwCategory);  // another answer leaves the output as it was
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXFingerprintSet(KXCardContext* hCard, uint32_t dwType) {
  KX_BEGIN;
  uint16_t fid = 0;
  for (const auto& e : kEnrol)
    if (e.type == dwType) fid = e.fid;
  if (fid == 0) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  void* dev = hCard->hDev;
  KX_TRY(MRC_SelMF(dev));
  // An EF that already exists is deleted so that it is created again with the fixed type, rights
  // and size.
  if (MRC_SelEF(dev, fid) == 0) KX_TRY(MRC_DelEF(dev, fid));
  KX_TRY(MRC_CreateEF(dev, fid, kFingerType, kFingerRight, kFingerSize));
  // Sends the EF id big-endian as the APDU data, so 0x8765 becomes the bytes 87 65.
  const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  uint32_t sw = 0;
  KX_TRY(send(dev, 0x86, 0x00, id, sizeof id, &sw));
  // A status word other than 0x9000 is returned unchanged as the function's result.
  KX_RETURN(swOrZero(sw));
  KX_END;
}

KX_API uint32_t KXFingerprintQuery(KXCardContext* hCard, uint32_t dwType, uint32_t* pdwResult) {
  KX_BEGIN;
  if (!pdwResult) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  KX_RETURN(query(hCard->hDev, dwType, pdwResult));
  KX_END;
}

KX_API uint32_t KXFingerprintVerify(KXCardContext* hCard, uint32_t dwType, uint32_t* pdwStatus) {
  KX_BEGIN;
  if (!pdwStatus) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  uint32_t sw = 0;
  KX_TRY(verify(hCard->hDev, dwType, &sw));
  *pdwStatus = swOrZero(sw);
  KX_RETURN(0u);
  KX_END;
}

// The second argument is ignored. P1 1 sends all four enrolment EF ids in one verify APDU.
KX_API uint32_t KXSuchFingerprintVerify(KXCardContext* hCard, uint32_t, uint32_t* pdwStatus) {
  KX_BEGIN;
  if (!pdwStatus) KX_BAD_ARG();
  KX_TRY(kx::CheckHandle(hCard));
  const uint8_t all[] = {0x87, 0x61, 0x87, 0x62, 0x87, 0x65, 0x87, 0x66};
  uint32_t sw = 0;
  KX_TRY(send(hCard->hDev, 0x87, 0x01, all, sizeof all, &sw));
  *pdwStatus = swOrZero(sw);
  KX_RETURN(0u);
  KX_END;
}

KX_API uint32_t KXFingerprintVerifyEx(KXCardContext* hCard, uint32_t dwType) {
  KX_BEGIN;
  KX_TRY(kx::CheckHandle(hCard));
  uint32_t result = 0;
  KX_TRY(query(hCard->hDev, dwType, &result));
  // A failed MF select inside query() ends the call here with that select's code.
  KX_TRY(result);
  uint32_t sw = 0;
  KX_TRY(verify(hCard->hDev, dwType, &sw));
  uint32_t rc = kVerifyOther;
  for (const auto& e : kVerifyResults)
    if (e.sw == sw) rc = e.rc;
  KX_RETURN(rc);
  KX_END;
}

}  // extern "C"
