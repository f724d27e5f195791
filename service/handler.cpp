#define ZVLOG_VARIANT Service
#include "handler.h"

#include <openssl/crypto.h>

#include "zvlog.h"

namespace sockvane {

HandlerLog::HandlerLog(const char* handler) : name_(handler) {
  zvlog::write(zvlog::Variant::Service, __FILE__, name_, __LINE__, zvlog::I, 0, "%s IN", name_);
}

HandlerLog::~HandlerLog() {
  if (rv_) zvlog::write(zvlog::Variant::Service, __FILE__, name_, __LINE__, zvlog::E, rv_, "%s OT rv = 0x%08x", name_, rv_);
  zvlog::write(zvlog::Variant::Service, __FILE__, name_, __LINE__, zvlog::I, 0, "%s OT", name_);
}

OutBuf::~OutBuf() { OPENSSL_cleanse(b_.data(), b_.size()); }

}  // namespace sockvane
