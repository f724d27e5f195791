// What every card command shares: result codes, the transfer sizes, the
// 16-bit field helpers, the exchange with the key through DMTransmit and the
// status-word maps, and the two shared exchanges GET RESPONSE and the
// buffer-length query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "CosAPI/CosApdu.h"

#define COS_EXPORT extern "C" __attribute__((visibility("default")))

// Result codes of the card command layer.
enum : uint32_t {
  COS_OK = 0,
  COS_ERR_NOT_ENOUGH_MEMORY = 8,
  COS_ERR_INVALID_DATA = 13,
  COS_ERR_NOT_SUPPORTED = 15,
  COS_ERR_INVALID_PARAMETER = 87,
  COS_ERR_MORE_DATA = 234,
  COS_ERR_SECTION_BUFFER = 0x2075,
  COS_ERR_ARGUMENT_SET = 0x88000001,
  COS_ERR_TRANSPORT = 0x88000007,
  COS_ERR_ANSWER_FORMAT = 0x88000008,
  COS_ERR_VERIFY_SIGNATURE = 0x88000020,
  COS_ERR_CREATE_MF = 0x88000030,
  COS_ERR_ACTIVE_MF = 0x88000031,
  COS_ERR_DELETE_MF = 0x88000032,
  COS_ERR_CREATE_DF = 0x88000033,
  COS_ERR_CREATE_EF = 0x88000034,
  COS_ERR_MF_NOT_FOUND = 0x88000035,
  COS_ERR_DF_NOT_FOUND = 0x88000036,
  COS_ERR_EF_NOT_FOUND = 0x88000037,
  COS_ERR_EF_EXISTS = 0x88000038,
  COS_ERR_NO_SPACE = 0x88000039,
  COS_ERR_KEY_WRITE = 0x8800003B,
  COS_ERR_PIN_WRONG = 0x8800003D,
  COS_ERR_PIN_BLOCKED = 0x8800003E,
  COS_ERR_READ = 0x8800003F,
  COS_ERR_UPDATE = 0x88000040,
  COS_ERR_RSA_MODE = 0x88000041,
  COS_ERR_SECURITY = 0x88000043,
  COS_ERR_STATUS_WORD = 0x88000044,
  COS_ERR_MEMORY_WRITE = 0x88000046,
  COS_ERR_SM2_BUFFER = 0x801000AA,
  COS_ERR_RSA_FILE_SIZE = 0x801000AD,
  COS_ERR_NOT_IMPLEMENTED = 0x80106AF0,
  COS_ERR_WAIT_CONFIRM = 0xE0020019,
  COS_ERR_SW_9002 = 0xE002001A,
};

// Largest data chunk of one UPDATE BINARY and largest answer of one READ
// BINARY; process-wide, set by the device API at each connection.
constexpr uint32_t kDefaultTransferLen = 249;
extern uint32_t MaxSendLen;
extern uint32_t MaxRecvLen;

// Writes the low 16 bits of value big-endian at dst[0], dst[1]; returns 0.
uint32_t PutWordBE(uint8_t* dst, uint32_t value);
// Reads the two bytes at src big-endian into *dst; returns 0.
uint32_t GetWordBE(const uint8_t* src, uint16_t* dst);

// GET RESPONSE 00 C0 00 00 le: copies exactly le bytes to out (which holds
// le bytes). Not 9000, or fewer than le bytes: 0x88000044.
uint32_t GetCosResponse(void* hCard, uint32_t le, uint8_t* out);
// GET DATA 80 CA 00 0B 02: the key's buffer length.
uint32_t GetCosBufLen(void* hCard, uint32_t* pdwBufLen);

namespace cosapi {

// One status word (under a mask) and the result it gives.
struct SwRule {
  uint16_t sw;
  uint16_t mask;
  uint32_t rc;
};
constexpr SwRule Sw(uint16_t sw, uint32_t rc) { return {sw, 0xFFFF, rc}; }
constexpr SwRule SwAny61(uint32_t rc) { return {0x6100, 0xFF00, rc}; }

// First rule that matches sw, else other.
uint32_t MapSw(uint32_t sw, std::initializer_list<SwRule> rules, uint32_t other);

// One exchange through DMTransmit. *ansLen holds the capacity of ans on entry
// and the number of answer bytes on return; *sw the status word. A command
// whose builder refused an append is not sent (87). A transport failure is
// logged and returned as it is; an answer length outside the capacity is the
// status-word error.
uint32_t Exchange(void* hCard, const Bytes& cmd, uint8_t* ans, uint32_t* ansLen, uint32_t* sw);

// A data command that expects expectLen answer bytes: a 61xx answer whose
// SW2 equals expectLen is fetched with GET RESPONSE into ans (then *sw is
// 9000 and *ansLen expectLen); 61xx with another SW2 gives 0x88000044.
uint32_t ExchangeData(void* hCard, const Bytes& cmd, uint8_t* ans, uint32_t* ansLen, uint32_t* sw, uint32_t expectLen);

// A command of one APDU without answer data: exchange, then map the status
// word. transportRc replaces a transport failure when it is not 0.
uint32_t SimpleCommand(void* hCard, const Bytes& cmd, std::initializer_list<SwRule> rules, uint32_t other,
                       uint32_t transportRc = 0);

// A data command whose answer goes to the caller: the exchange with an
// answer buffer of ansCap bytes (wiped afterwards). SW 9000: an answer longer
// than *outLen gives 0x801000AA and copies nothing, else it is copied to out
// and *outLen set to its length. Other status words are mapped by rules.
uint32_t AnswerInto(void* hCard, const Bytes& cmd, size_t ansCap, uint8_t* out, uint32_t* outLen,
                    std::initializer_list<SwRule> rules, uint32_t other = COS_ERR_STATUS_WORD);

// GET DATA 80 CA p1 p2 le into ans (capacity *ansLen): the exchange's result;
// the caller reads *sw and *ansLen.
uint32_t GetData(void* hCard, uint8_t p1, uint8_t p2, uint8_t le, uint8_t* ans, uint32_t* ansLen, uint32_t* sw);

// Pointers and handles in argument lines of the log.
inline unsigned long long LogPtr(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace cosapi
