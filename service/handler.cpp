#define ZVLOG_VARIANT Service
#include "handler.h"

#include <openssl/crypto.h>

#include "zvlog.h"

namespace sockvane {

OutBuf::~OutBuf() { OPENSSL_cleanse(b_.data(), b_.size()); }

}  // namespace sockvane
