// Shared pieces of the plain-named commands answered by the dispatcher itself
// (funcDealInline*.cpp, one file per topic).
#define ZVLOG_VARIANT Service

#include "funcDealInline.h"

#include <string>

#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

namespace inl {

const char kInvalid[] = "invalid parameter";

// The member is "0" for a nonzero rv or for lines that do not fit room. The size error is logged
// only when the middleware call itself succeeded.
int ExportReply(const char* name, const char* member, uint32_t rv, OutBuf& data, uint32_t len, size_t room,
                ReplyBuffer& reply) {
  std::string lines;
  // Base64LinesText runs only after a zero rv, so a failed middleware call neither encodes nor
  // reaches the size log below.
  bool ok = rv == 0 && Base64LinesText(data.bytes(), data.clamp(len), room, lines);
  if (rv == 0 && !ok) ZVLOG(zvlog::E, 0, "%s: %u bytes do not fit %zu bytes of base64 lines", name, len, room);
  return Reply(name).text(member, ok ? lines : std::string("0")).send(reply);
}

int NameListReply(const char* handler, const char* name, const char* member, uint32_t (*call)(char* list),
                  size_t size, ReplyBuffer& reply) {
  ZVTRACE(log, handler);
  OutBuf out(size);
  // The middleware result is only logged. The reply is sent in every case, holding whatever names
  // the buffer then has, joined by JoinMultiString.
  log.done(call(out.chars()));
  return Reply(name).text(member, JoinMultiString(out.chars(), out.size())).send(reply);
}

}  // namespace inl

}  // namespace sockvane
