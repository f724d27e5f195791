// WebSocket framing (RFC 6455) as the service speaks it: requests arrive as
// masked client frames, every answer leaves as one unmasked final frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sockvane {

// A request or reply text holds at most this many bytes (the 153600-byte
// buffer of a connection with its terminating NUL).
constexpr size_t kMaxMessage = 153599;
// Longest frame header: 2 bytes, 8 of extended length, 4 of masking key.
constexpr size_t kMaxFrameHeader = 14;

enum : uint8_t { kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA };

struct FrameView {
  uint8_t first = 0;         // FIN, RSV1-3, opcode
  bool masked = false;
  size_t headerLen = 0;      // including the masking key
  size_t payloadLen = 0;
  size_t totalLen = 0;       // header + payload: the bytes this frame takes
  bool fin() const { return first & 0x80; }
  uint8_t opcode() const { return first & 0x0F; }
};

enum class FrameScan { Complete, NeedMore, TooLarge, Malformed };

// Control frames (close, ping, pong) carry at most this many payload bytes.
constexpr size_t kMaxControlPayload = 125;

// Looks at the start of data: Complete when a whole frame is there (f filled),
// NeedMore when more bytes must arrive first, TooLarge when its payload exceeds
// kMaxMessage, Malformed when it is a control frame longer than
// kMaxControlPayload (known from the header alone). Never reads past n.
FrameScan ScanFrame(const uint8_t* data, size_t n, FrameView& f);

// Payload of one whole frame (exactly its n bytes), unmasked; none when the
// frame is shorter than 6 bytes or its FIN or MASK bit is clear.
std::optional<std::string> DecodeFrame(const uint8_t* data, size_t n);

// Frame header for a payload of n bytes: 2, 4 or 10 bytes, FIN set, never masked.
size_t EncodeFrameHeader(uint8_t first, size_t n, uint8_t out[10]);

}  // namespace sockvane
