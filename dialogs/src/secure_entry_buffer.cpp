/*
 * Implements a GtkEntryBuffer subclass whose text lives in zvsecret::SecretBuffer storage owned by
 * each instance, so the edited text is held there and not in the parent's own storage. Class init
 * replaces the get_text, get_length, insert_text and delete_text methods. The instance keeps UTF-8
 * bytes in text and a character count in chars, and every edit updates both together. An insertion
 * is first built in scratch and accepted only when the whole result still converts to GBK within
 * kMaxPinBytes, checked through gbk; both helper buffers are wiped after each try.
 * secureEntryBufferToGbk hands the final text to callers in GBK.
 */
#include "secure_entry_buffer.h"

#include <cstring>

#include "pin_rule.h"
#include "zvplat/codepage.h"

namespace dialex {

namespace {
constexpr size_t kUtf8Room = 256;  // 31 characters of at most 4 bytes, and more

// Per-instance storage, created in dialex_secure_buffer_init and deleted in secureFinalize. text
// holds the UTF-8 text, scratch a candidate insertion, gbk a throwaway conversion, and chars the
// character count of text.
struct SecureBufferState {
  zvsecret::SecretBuffer text{kUtf8Room};
  zvsecret::SecretBuffer scratch{kUtf8Room};
  zvsecret::SecretBuffer gbk{kMaxPinBytes + 1};
  size_t chars = 0;
};

// True when s (n bytes of UTF-8) converts to GBK of at most kMaxPinBytes bytes.
bool fitsAsGbk(SecureBufferState& st, const char* s, size_t n) {
  size_t len = 0;
  bool ok = zvplat::convertTextInto(std::string_view(s, n), zvplat::CodePage::UTF8, zvplat::CodePage::GBK,
                                    st.gbk.data(), st.gbk.capacity(), &len);
  // Only the yes/no answer is needed, so the converted bytes are cleared at once.
  st.gbk.wipe();
  return ok;
}
}  // namespace

}  // namespace dialex

extern "C" {

typedef struct {
  GtkEntryBuffer parent;
  // Owned by the instance and null only after finalize.
  dialex::SecureBufferState* st;
} DialexSecureBuffer;

typedef struct {
  GtkEntryBufferClass parent_class;
} DialexSecureBufferClass;

G_DEFINE_TYPE(DialexSecureBuffer, dialex_secure_buffer, GTK_TYPE_ENTRY_BUFFER)

static dialex::SecureBufferState* stateOf(GtkEntryBuffer* b) {
  return G_TYPE_CHECK_INSTANCE_CAST(b, dialex_secure_buffer_get_type(), DialexSecureBuffer)->st;
}

static const gchar* secureGetText(GtkEntryBuffer* b, gsize* nBytes) {
  auto* st = stateOf(b);
  if (nBytes) *nBytes = st->text.size();
  return st->text.data();
}

static guint secureGetLength(GtkEntryBuffer* b) { return static_cast<guint>(stateOf(b)->chars); }

static guint secureInsertText(GtkEntryBuffer* b, guint position, const gchar* chars, guint nChars) {
  auto* st = stateOf(b);
  const size_t size = st->text.size();
  // Byte offset of the character position. For text "ab" and position 1, this is 1.
  const size_t at = static_cast<size_t>(g_utf8_offset_to_pointer(st->text.data(), position) - st->text.data());
  // Take the longest head of the new text that keeps the whole a short GBK text.
  for (guint k = nChars; k > 0; --k) {
    // add is the byte length of the first k new characters. Example: text "ab", position 1, chars
    // "xyz": k=3 builds "axyzb" in scratch; if that is too long in GBK, k=2 tries "axyb", and so
    // on down to one character.
    const size_t add = static_cast<size_t>(g_utf8_offset_to_pointer(chars, k) - chars);
    // Keeps the candidate strictly below scratch's capacity, leaving at least one byte free.
    if (size + add >= st->scratch.capacity()) continue;
    char* s = st->scratch.data();
    std::memcpy(s, st->text.data(), at);
    std::memcpy(s + at, chars, add);
    std::memcpy(s + at + add, st->text.data() + at, size - at);
    // A rejected candidate is wiped before the next, shorter try.
    if (!dialex::fitsAsGbk(*st, s, size + add)) {
      st->scratch.wipe();
      continue;
    }
    std::memcpy(st->text.data(), s, size + add);
    st->text.setSize(size + add);
    st->scratch.wipe();
    st->chars += k;
    // Listeners learn only the k accepted characters, and the return value tells GTK how many were
    // taken. The result is 0 when not even one character fits.
    gtk_entry_buffer_emit_inserted_text(b, position, chars, k);
    return k;
  }
  return 0;
}

static guint secureDeleteText(GtkEntryBuffer* b, guint position, guint nChars) {
  auto* st = stateOf(b);
  // A position past the end deletes nothing, and an over-long count is clamped. For example,
  // chars=5, position=3, nChars=10 deletes 2.
  if (position > st->chars) return 0;
  if (nChars > st->chars - position) nChars = static_cast<guint>(st->chars - position);
  char* t = st->text.data();
  const size_t size = st->text.size();
  const size_t from = static_cast<size_t>(g_utf8_offset_to_pointer(t, position) - t);
  const size_t to = static_cast<size_t>(g_utf8_offset_to_pointer(t, position + nChars) - t);
  std::memmove(t + from, t + to, size - to);
  // Zeroes the bytes freed at the tail so the removed characters do not linger past the text's
  // end.
  std::memset(t + size - (to - from), 0, to - from);
  st->text.setSize(size - (to - from));
  st->chars -= nChars;
  gtk_entry_buffer_emit_deleted_text(b, position, nChars);
  return nChars;
}

static void secureFinalize(GObject* obj) {
  auto* self = G_TYPE_CHECK_INSTANCE_CAST(obj, dialex_secure_buffer_get_type(), DialexSecureBuffer);
  delete self->st;  // wipes the text
  self->st = nullptr;
  G_OBJECT_CLASS(dialex_secure_buffer_parent_class)->finalize(obj);
}

static void dialex_secure_buffer_init(DialexSecureBuffer* self) { self->st = new dialex::SecureBufferState; }

// Overriding all four text methods routes every read and edit through SecureBufferState.
static void dialex_secure_buffer_class_init(DialexSecureBufferClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = secureFinalize;
  GtkEntryBufferClass* bc = GTK_ENTRY_BUFFER_CLASS(klass);
  bc->get_text = secureGetText;
  bc->get_length = secureGetLength;
  bc->insert_text = secureInsertText;
  bc->delete_text = secureDeleteText;
}

}  // extern "C"

namespace dialex {

GtkEntryBuffer* secureEntryBufferNew() {
  return GTK_ENTRY_BUFFER(g_object_new(dialex_secure_buffer_get_type(), nullptr));
}

// out must have room for kMaxPinBytes + 1 bytes, since that limit is passed to the conversion
// rather than out.capacity(). out is wiped before converting, and its size is set only on success.
bool secureEntryBufferToGbk(GtkEntryBuffer* buffer, zvsecret::SecretBuffer& out) {
  auto* st = stateOf(buffer);
  size_t len = 0;
  out.wipe();
  if (!zvplat::convertTextInto(std::string_view(st->text.data(), st->text.size()), zvplat::CodePage::UTF8,
                               zvplat::CodePage::GBK, out.data(), kMaxPinBytes + 1, &len))
    return false;
  out.setSize(len);
  return true;
}

}  // namespace dialex
