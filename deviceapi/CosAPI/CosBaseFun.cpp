/*
 * This is the single path from a built command to the card. Exchange checks that the command was
 * built without overflow and that the transport is bound, calls DMTransmit, and checks the answer
 * length against the caller's capacity. ExchangeData adds one GET RESPONSE when the card answers
 * 61xx. SimpleCommand and AnswerInto turn status words into return codes through MapSw rule lists.
 * GetData, GetCosResponse and GetCosBufLen are the GET DATA and GET RESPONSE commands the other
 * files build on.
 */
#include "CosAPI/CosBaseFun.h"

#include <cstring>

#include "CosAPI/CosTransport.h"
#include "zvlog.h"

uint32_t MaxSendLen = kDefaultTransferLen;
uint32_t MaxRecvLen = kDefaultTransferLen;

// Stores the low 16 bits big-endian, so 0x1234 becomes 12 34. Higher bits are dropped, and the
// result is always 0.
uint32_t PutWordBE(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  dst[1] = static_cast<uint8_t>(value & 0xFF);
  return 0;
}

uint32_t GetWordBE(const uint8_t* src, uint16_t* dst) {
  *dst = static_cast<uint16_t>((src[0] << 8) | src[1]);
  return 0;
}

namespace cosapi {

// The first rule whose masked status word equals r.sw wins, so rule order matters. A value above
// 0xFFFF matches no rule and yields other.
uint32_t MapSw(uint32_t sw, std::initializer_list<SwRule> rules, uint32_t other) {
  for (const SwRule& r : rules)
    if ((sw & r.mask) == r.sw && sw <= 0xFFFF) return r.rc;
  return other;
}

uint32_t Exchange(void* hCard, const Bytes& cmd, uint8_t* ans, uint32_t* ansLen, uint32_t* sw) {
  const CosTransport& t = Transport();
  // Capacity is read before the outputs are zeroed, so any failure leaves a length and status word
  // of 0.
  uint32_t capacity = *ansLen;
  *ansLen = 0;
  *sw = 0;
  // A command whose Bytes went bad while being built is never sent. The size cap keeps the int32_t
  // cast below non-negative.
  if (!cmd.ok() || cmd.size() > 0x7FFFFFFF) {
    ZVLOG(zvlog::E, COS_ERR_INVALID_PARAMETER, "return ERROR_INVALID_PARAMETER (command does not fit its APDU)");
    return COS_ERR_INVALID_PARAMETER;
  }
  if (!t.DMTransmit) {
    ZVLOG(zvlog::E, kTransportNotBound, "return ERROR dwRet = 0x%0X", kTransportNotBound);
    return kTransportNotBound;
  }
  // got carries the capacity in and the answer length out, and state receives the status word.
  int32_t got = static_cast<int32_t>(capacity);
  int32_t state = 0;
  uint32_t rc = t.DMTransmit(hCard, cmd.data(), static_cast<int32_t>(cmd.size()), ans, &got, &state);
  if (rc != 0) {
    ZVLOG(zvlog::E, rc, "return ERROR dwRet = 0x%0X", rc);
    return rc;
  }
  // A transport that reports a negative length or one larger than the buffer is treated as a
  // status-word error.
  if (got < 0 || static_cast<uint32_t>(got) > capacity) {
    ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "answer length %d outside capacity %u", got, capacity);
    return COS_ERR_STATUS_WORD;
  }
  *ansLen = static_cast<uint32_t>(got);
  *sw = static_cast<uint32_t>(state);
  return 0;
}

uint32_t ExchangeData(void* hCard, const Bytes& cmd, uint8_t* ans, uint32_t* ansLen, uint32_t* sw, uint32_t expectLen) {
  const uint32_t capacity = *ansLen;
  uint32_t rc = Exchange(hCard, cmd, ans, ansLen, sw);
  // Any status other than 61xx, including errors, goes back unchanged for the caller to judge.
  if (rc != 0 || (*sw & 0xFF00) != 0x6100) return rc;
  // The 61xx low byte must equal expectLen exactly: 0x6120 with expectLen 0x20 proceeds, while
  // 0x6110 fails. An expectLen above 0xFF can never equal that byte.
  if ((*sw & 0xFF) != expectLen || expectLen > capacity) {
    ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwRet = 0x%0X (sw %04X)", COS_ERR_STATUS_WORD, *sw);
    return COS_ERR_STATUS_WORD;
  }
  // GET RESPONSE overwrites ans with expectLen bytes, and success is then reported as 9000.
  rc = GetCosResponse(hCard, expectLen, ans);
  if (rc != 0) return rc;
  *ansLen = expectLen;
  *sw = 0x9000;
  return 0;
}

uint32_t SimpleCommand(void* hCard, const Bytes& cmd, std::initializer_list<SwRule> rules, uint32_t other,
                       uint32_t transportRc) {
  uint8_t ans[128] = {};
  uint32_t ansLen = sizeof ans;
  uint32_t sw = 0;
  uint32_t rc = Exchange(hCard, cmd, ans, &ansLen, &sw);
  // transportRc replaces a transport failure only for a well-formed command. A command that
  // overflowed keeps COS_ERR_INVALID_PARAMETER.
  if (rc != 0) return (transportRc && cmd.ok()) ? transportRc : rc;
  rc = MapSw(sw, rules, other);
  if (rc != 0) ZVLOG(zvlog::E, rc, "return ERROR dwRet = 0x%0X", rc);
  return rc;
}

uint32_t AnswerInto(void* hCard, const Bytes& cmd, size_t ansCap, uint8_t* out, uint32_t* outLen,
                    std::initializer_list<SwRule> rules, uint32_t other) {
  // The zeroed answer buffer lives in Bytes and is wiped when the function returns. zeros fails
  // here only if the allocation failed.
  Bytes ans(ansCap);
  if (!ans.zeros(ansCap)) return COS_ERR_NOT_ENOUGH_MEMORY;
  uint32_t ansLen = static_cast<uint32_t>(ansCap), sw = 0;
  uint32_t rc = Exchange(hCard, cmd, ans.data(), &ansLen, &sw);
  if (rc != 0) return rc;
  if (sw != 0x9000) {
    rc = MapSw(sw, rules, other);
    ZVLOG(zvlog::E, rc, "return ERROR dwRet = 0x%0X (sw %04X)", rc, sw);
    return rc;
  }
  // *outLen is the caller's room on entry. If the answer exceeds it, nothing is copied.
  if (ansLen > *outLen) {
    ZVLOG(zvlog::E, COS_ERR_SM2_BUFFER, "return ERROR dwRet = 0x%0X (answer %u, room %u)", COS_ERR_SM2_BUFFER, ansLen,
          *outLen);
    return COS_ERR_SM2_BUFFER;
  }
  if (ansLen) std::memcpy(out, ans.data(), ansLen);
  *outLen = ansLen;
  return 0;
}

uint32_t GetData(void* hCard, uint8_t p1, uint8_t p2, uint8_t le, uint8_t* ans, uint32_t* ansLen, uint32_t* sw) {
  // GET DATA is sent as 80 CA p1 p2 le with no Lc and no data.
  Apdu cmd(0x80, 0xCA, p1, p2);
  cmd.put(le);
  return Exchange(hCard, cmd, ans, ansLen, sw);
}

}  // namespace cosapi

uint32_t GetCosResponse(void* hCard, uint32_t le, uint8_t* out) {
  cosapi::Apdu cmd(0x00, 0xC0, 0x00, 0x00);
  // le is cast to a byte, so 256 is sent as 00.
  cmd.put(static_cast<uint8_t>(le));
  uint8_t ans[256] = {};
  uint32_t ansLen = sizeof ans;
  uint32_t sw = 0;
  uint32_t rc = cosapi::Exchange(hCard, cmd, ans, &ansLen, &sw);
  if (rc != 0) return rc;
  // The answer must be 9000 with at least le bytes. Exactly le bytes are copied, so out must hold
  // le bytes, and an le above 256 is rejected.
  if (sw != 0x9000 || le > sizeof ans || ansLen < le) {
    ZVLOG(zvlog::E, COS_ERR_STATUS_WORD, "return ERROR dwRet = 0x%0X (sw %04X, %u of %u bytes)", COS_ERR_STATUS_WORD,
          sw, ansLen, le);
    return COS_ERR_STATUS_WORD;
  }
  if (le) std::memcpy(out, ans, le);
  return 0;
}

uint32_t GetCosBufLen(void* hCard, uint32_t* pdwBufLen) {
  uint8_t ans[128] = {};
  uint32_t ansLen = sizeof ans;
  uint32_t sw = 0;
  // GET DATA 00 0B returns the buffer length as two big-endian bytes; 07 E0 gives 2016.
  uint32_t rc = cosapi::GetData(hCard, 0x00, 0x0B, 0x02, ans, &ansLen, &sw);
  if (rc == 0 && (sw != 0x9000 || ansLen < 2)) rc = COS_ERR_STATUS_WORD;
  if (rc == 0) *pdwBufLen = (static_cast<uint32_t>(ans[0]) << 8) | ans[1];
  // The log shows *pdwBufLen as it stands, which on failure is the caller's unchanged value.
  uint32_t len = pdwBufLen ? *pdwBufLen : 0;
  ZVLOG(rc ? zvlog::E : zvlog::D, rc, "return ERROR dwRet = %d , = 0x%X,*pdwBufLen= = %d , = 0x%X", rc, rc, len, len);
  return rc;
}
