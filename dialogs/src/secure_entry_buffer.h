// An entry buffer for PIN fields: the text lives in locked, wiped memory, and
// it takes only text that stays within the PIN length in GBK.
#pragma once

#include <gtk/gtk.h>

#include "zvsecret.h"

namespace dialex {

GtkEntryBuffer* secureEntryBufferNew();
// The buffer's text in GBK into out; false (out wiped) when it is not a
// GBK text of at most kMaxPinBytes bytes.
bool secureEntryBufferToGbk(GtkEntryBuffer* buffer, zvsecret::SecretBuffer& out);

}  // namespace dialex
