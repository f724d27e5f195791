// Bytes after the handshake, cut into frames the way a connection does, each
// request text answered by the dispatcher (the middleware is not bound). Each
// whole frame must also scan the same when it arrives a byte short (more is
// needed, nothing is read past the end), and its payload must survive a round
// trip through the header writer and the masking.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "funcDeal.h"
#include "wsframe.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The frame a client would send for payload: header, key when masked, payload
// masked with it.
std::vector<uint8_t> reframe(uint8_t first, const std::string& payload, const uint8_t* key) {
  uint8_t header[10];
  size_t h = sockvane::EncodeFrameHeader(first, payload.size(), header);
  std::vector<uint8_t> out(header, header + h);
  if (key) {
    out[1] |= 0x80;
    out.insert(out.end(), key, key + 4);
  }
  for (size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<uint8_t>(payload[i] ^ (key ? key[i & 3] : 0)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    sockvane::FrameView f;
    sockvane::FrameScan scan = sockvane::ScanFrame(data + pos, size - pos, f);
    if (scan != sockvane::FrameScan::Complete) break;
    check(f.totalLen <= size - pos && f.headerLen + f.payloadLen == f.totalLen);
    check(f.payloadLen <= sockvane::kMaxMessage);
    sockvane::FrameView shorter;
    check(sockvane::ScanFrame(data + pos, f.totalLen - 1, shorter) == sockvane::FrameScan::NeedMore);

    auto text = sockvane::DecodeFrame(data + pos, f.totalLen);
    check(text.has_value() == (f.fin() && f.masked && f.totalLen >= 6));
    if (text) {
      check(text->size() == f.payloadLen);
      const uint8_t* key = data + pos + f.headerLen - 4;
      // The same payload, sent again in the shortest header, reads back alike.
      std::vector<uint8_t> again = reframe(f.first, *text, key);
      sockvane::FrameView g;
      check(sockvane::ScanFrame(again.data(), again.size(), g) == sockvane::FrameScan::Complete);
      check(g.totalLen == again.size() && g.payloadLen == f.payloadLen && g.first == f.first);
      auto back = sockvane::DecodeFrame(again.data(), again.size());
      check(back && *back == *text);
      // An answer frame is never masked, so it never decodes as a request.
      std::vector<uint8_t> answer = reframe(f.first, *text, nullptr);
      check(!sockvane::DecodeFrame(answer.data(), answer.size()));
    }
    if (f.opcode() != sockvane::kOpPing && f.opcode() != sockvane::kOpPong && data[pos] != 0x88) {
      static std::vector<char> buf(sockvane::kMaxMessage + 1);
      sockvane::ReplyBuffer reply{buf.data(), buf.size(), 0};
      sockvane::Transform(text ? text->data() : nullptr, text ? text->size() : 0, reply);
      check(reply.length < reply.capacity);
    }
    pos += f.totalLen;
  }
  return 0;
}
