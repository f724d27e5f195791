// File-system family: CREATE FILE, SELECT, DELETE, ACTIVATE, READ BINARY,
// UPDATE BINARY and READ RECORD. Rights are checked once the MF is activated.
#include <algorithm>

#include "simcard/family.h"

namespace simcard {

namespace {

constexpr uint16_t kMFid = 0x3F00;
// Space charged per node, on top of its data, when checking freeBytes.
constexpr uint32_t kNodeCost = 32;

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Falls back to the MF when card.node finds no node for curDF.
FileNode* currentDF(CardState& card) {
  FileNode* df = card.node(card.curDF);
  return df ? df : card.mf();
}

// Null when curEF finds no node or names a DF, so binary commands never act on a DF.
FileNode* currentEF(CardState& card) {
  FileNode* ef = card.node(card.curEF);
  return ef && !ef->isDF() ? ef : nullptr;
}

// Matches parent, fid and kind together, so a DF and an EF with the same fid are told apart. The
// parent != 0 test keeps the MF, whose parent is 0, out of every result.
FileNode* child(CardState& card, uint32_t parent, uint16_t fid, bool wantDF) {
  for (auto& f : card.files)
    if (f.parent == parent && f.fid == fid && f.isDF() == wantDF && f.parent != 0) return &f;
  return nullptr;
}

// A DF by file id: below the current DF, beside it, or below the MF.
FileNode* findDF(CardState& card, uint16_t fid) {
  // Searches the children of the current DF, then its siblings, then the children of the MF, and
  // returns the first hit.
  FileNode* cur = currentDF(card);
  FileNode* mf = card.mf();
  if (!cur || !mf) return nullptr;
  if (FileNode* f = child(card, cur->id, fid, true)) return f;
  if (cur->parent)
    if (FileNode* f = child(card, cur->parent, fid, true)) return f;
  return child(card, mf->id, fid, true);
}

// Searches the whole tree and returns the first DF with exactly that name.
FileNode* findDFByName(CardState& card, const std::vector<uint8_t>& name) {
  for (auto& f : card.files)
    if (f.isDF() && f.name == name) return &f;
  return nullptr;
}

// The high byte of a DF's access is the right needed to create in it, and the low byte is the
// right needed to delete from it. Neither is checked before activation.
bool canCreateIn(const CardState& card, const FileNode& df) {
  return !card.mfActive || Allowed(card, static_cast<uint8_t>(df.access >> 8));
}
bool canDeleteIn(const CardState& card, const FileNode& df) {
  return !card.mfActive || Allowed(card, static_cast<uint8_t>(df.access & 0xFF));
}

// File control information; the EF's size follows 9F 0C and four bytes.
std::vector<uint8_t> fci(const FileNode& f) {
  // For EF fid 0x0005 of type 01 with 256 bytes and access 0x0F0F, this gives 6F 0B 9F 0C 08 00 05
  // 01 01 00 0F 0F 00. A named DF puts 84, the name length and the name first, and the size is the
  // data length cut to 16 bits.
  std::vector<uint8_t> body;
  if (f.isDF() && !f.name.empty()) {
    body.push_back(0x84);
    body.push_back(static_cast<uint8_t>(f.name.size()));
    body.insert(body.end(), f.name.begin(), f.name.end());
  }
  const uint16_t size = static_cast<uint16_t>(f.data.size());
  const uint8_t prop[11] = {0x9F, 0x0C, 0x08, static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid),
                            f.type, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                            static_cast<uint8_t>(f.access >> 8), static_cast<uint8_t>(f.access), 0x00};
  body.insert(body.end(), prop, prop + sizeof prop);
  std::vector<uint8_t> out;
  out.reserve(2 + body.size());
  out.push_back(0x6F);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Collects the root and every descendant breadth-first and removes them all. If curEF or curDF was
// removed it is unset, and currentDF then falls back to the MF.
void removeTree(CardState& card, uint32_t root) {
  std::vector<uint32_t> gone{root};
  // A loaded state may hold a loop of parents or ids twice: each id once.
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& f : card.files)
      if (f.parent == gone[i] && std::find(gone.begin(), gone.end(), f.id) == gone.end()) gone.push_back(f.id);
  card.files.erase(std::remove_if(card.files.begin(), card.files.end(),
                                  [&](const FileNode& f) {
                                    return std::find(gone.begin(), gone.end(), f.id) != gone.end();
                                  }),
                   card.files.end());
  if (std::find(gone.begin(), gone.end(), card.curEF) != gone.end()) card.curEF = 0;
  if (std::find(gone.begin(), gone.end(), card.curDF) != gone.end()) card.curDF = 0;
}

Response createFile(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  const auto& d = a.data;
  // Data is fid (2), type (1), one unread byte and access (2). A DF then has an optional name of
  // up to 16 bytes; an EF has a non-zero size (2) that gives zero-filled data.
  if (d.size() < 6) return Response::Sw(SW_WRONG_LENGTH);
  FileNode f;
  f.fid = word(&d[0]);
  f.type = d[2];
  f.access = word(&d[4]);
  if (f.isDF()) {
    f.name.assign(d.begin() + 6, d.end());
    if (f.name.size() > 16) return Response::Sw(SW_WRONG_LENGTH);
    // The MF can be created only once. It becomes current, switches rights checks off, and is not
    // charged against free space.
    if (f.fid == kMFid) {
      if (card.mf()) return Response::Sw(SW_WRONG_DATA);
      f.id = card.nextId++;
      card.files.push_back(f);
      card.curDF = f.id;
      card.curEF = 0;
      card.mfActive = false;
      return Response::Sw(SW_OK);
    }
  } else {
    if (d.size() != 8) return Response::Sw(SW_WRONG_LENGTH);
    const uint16_t size = word(&d[6]);
    if (size == 0) return Response::Sw(SW_WRONG_LENGTH);
    f.data.assign(size, 0);
  }
  FileNode* parent = currentDF(card);
  if (!parent) return Response::Sw(SW_NOT_FOUND_MF);
  if (!canCreateIn(card, *parent)) return Response::Sw(SW_SECURITY);
  // A fid already used by a DF or an EF under the same parent is refused, and so is 3F00 anywhere
  // below the MF.
  if (f.fid == kMFid || child(card, parent->id, f.fid, true) || child(card, parent->id, f.fid, false))
    return Response::Sw(SW_WRONG_DATA);
  if (f.isDF() && !f.name.empty() && findDFByName(card, f.name)) return Response::Sw(SW_WRONG_DATA);
  if (card.freeBytes() < kNodeCost + f.data.size()) return Response::Sw(SW_NO_SPACE);
  f.parent = parent->id;  // parent dies with the push below
  f.id = card.nextId++;
  card.files.push_back(f);
  // A new DF becomes current with no EF selected; a new EF becomes the current EF within its
  // parent.
  if (f.isDF()) {
    card.curDF = f.id;
    card.curEF = 0;
  } else {
    card.curDF = f.parent;
    card.curEF = f.id;
  }
  return Response::Sw(SW_OK);
}

Response selectFile(CardState& card, const Apdu& a) {
  FileNode* f = nullptr;
  // P1 00 selects a DF by fid (3F00 always gives the MF), 02 an EF in the current DF, and 04 a DF
  // by name.
  switch (a.p1) {
    case 0x00:
      if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
      if (word(a.data.data()) == kMFid) {
        f = card.mf();
        if (!f) return Response::Sw(SW_NOT_FOUND_MF);
      } else {
        f = findDF(card, word(a.data.data()));
      }
      break;
    case 0x02: {
      if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
      FileNode* df = currentDF(card);
      f = df ? child(card, df->id, word(a.data.data()), false) : nullptr;
      break;
    }
    case 0x04:
      if (a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
      f = findDFByName(card, a.data);
      break;
    default: return Response::Sw(SW_WRONG_P1P2);
  }
  if (!f) return Response::Sw(SW_FILE_NOT_FOUND);
  // Selecting a DF clears the current EF; selecting an EF leaves the current DF as it was.
  if (f->isDF()) {
    card.curDF = f->id;
    card.curEF = 0;
  } else {
    card.curEF = f->id;
  }
  return Response{fci(*f), SW_OK};
}

Response deleteFile(CardState& card, const Apdu& a) {
  FileNode* mf = card.mf();
  // Deleting everything needs the MF's delete right and also switches rights checks off until a
  // new MF is created and activated.
  if (a.p1 == 0x00 && a.data.empty()) {  // 00 E4 00 00 00: the whole file system
    if (!mf) return Response::Sw(SW_NOT_FOUND_MF);
    if (!canDeleteIn(card, *mf)) return Response::Sw(SW_SECURITY);
    card.files.clear();
    card.curDF = card.curEF = 0;
    card.mfActive = false;
    return Response::Sw(SW_OK);
  }
  FileNode* f = nullptr;
  uint16_t notFound = SW_NOT_FOUND_MF;  // a missing DF
  switch (a.p1) {
    case 0x00:
      if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
      f = findDF(card, word(a.data.data()));
      break;
    case 0x04: f = findDFByName(card, a.data); break;
    case 0x02: {
      if (a.data.size() != 2) return Response::Sw(SW_WRONG_LENGTH);
      FileNode* df = currentDF(card);
      f = df ? child(card, df->id, word(a.data.data()), false) : nullptr;
      notFound = SW_FILE_NOT_FOUND;
      break;
    }
    default: return Response::Sw(SW_WRONG_P1P2);
  }
  // The MF, whose parent is 0, cannot be deleted this way. The right checked is the parent's
  // delete right.
  if (!f || f->parent == 0) return Response::Sw(notFound);
  FileNode* parent = card.node(f->parent);
  if (!canDeleteIn(card, *parent)) return Response::Sw(SW_SECURITY);
  const uint32_t parentId = parent->id;
  const bool wasCurrentDF = f->isDF() && card.curDF == f->id;
  removeTree(card, f->id);
  // The parent becomes current if the deleted DF was current, or if removeTree unset curDF because
  // the current DF lay below the deleted file.
  if (wasCurrentDF || card.curDF == 0) card.curDF = parentId;
  return Response::Sw(SW_OK);
}

Response activate(CardState& card, const Apdu&) {
  if (!card.mf()) return Response::Sw(SW_NOT_FOUND_MF);
  card.mfActive = true;
  return Response::Sw(SW_OK);
}

// Checks shared by the binary commands; null when the EF may be used.
const Response* efCheck(CardState& card, FileNode** ef, bool write) {
  // These are kept static so a pointer to them can be returned; callers copy the response.
  static const Response noEF = Response::Sw(SW_NO_CURRENT_EF);
  static const Response denied = Response::Sw(SW_SECURITY);
  *ef = currentEF(card);
  if (!*ef) return &noEF;
  // For an EF, the high byte of access is the read right and the low byte is the write right.
  const auto right = static_cast<uint8_t>(write ? ((*ef)->access & 0xFF) : ((*ef)->access >> 8));
  if (card.mfActive && !Allowed(card, right)) return &denied;
  return nullptr;
}

Response readBinary(CardState& card, const Apdu& a) {
  if (!a.hasLe || !a.data.empty()) return Response::Sw(SW_WRONG_LENGTH);
  FileNode* ef;
  if (const Response* bad = efCheck(card, &ef, false)) return *bad;
  const size_t off = a.p1p2();
  if (off >= ef->data.size()) return Response::Sw(SW_WRONG_OFFSET);
  const size_t left = ef->data.size() - off;
  // When Le exceeds what is left and fewer than 256 bytes remain, the reply is 6Cxx with the exact
  // count; for example, 50 bytes left gives 6C32. Otherwise the rest of the file is returned with
  // the end-of-file status.
  if (a.le > left) {
    if (left < 256) return Response::Sw(static_cast<uint16_t>(0x6C00 | left));
    return Response{std::vector<uint8_t>(ef->data.data() + off, ef->data.data() + ef->data.size()), SW_END_OF_FILE};
  }
  return Response{std::vector<uint8_t>(ef->data.data() + off, ef->data.data() + off + a.le), SW_OK};
}

Response updateBinary(CardState& card, const Apdu& a) {
  if (a.data.empty() || a.hasLe) return Response::Sw(SW_WRONG_LENGTH);
  FileNode* ef;
  if (const Response* bad = efCheck(card, &ef, true)) return *bad;
  const size_t off = a.p1p2();
  if (off >= ef->data.size()) return Response::Sw(SW_WRONG_OFFSET);
  // Writes never grow the file: the data must fit between the offset and the file's end.
  if (a.data.size() > ef->data.size() - off) return Response::Sw(SW_WRONG_LENGTH);
  std::copy(a.data.begin(), a.data.end(), ef->data.data() + off);
  return Response::Sw(SW_OK);
}

// Whether the current EF is a key file (type 9 key file, 10 public key, 11
// and 16 private key): what is read from or written to it stays out of the log.
bool keyFileSelected(CardState& card, const Apdu&) {
  const FileNode* ef = currentEF(card);
  if (!ef) return false;
  switch (ef->type) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x10: return true;
    default: return false;
  }
}

// 00 B2 P1P2=offset 00 LeHi LeLo record: the seal-data file is one record.
Response readRecord(CardState& card, const Apdu& a) {
  // Le 0 stands for 65536. An offset equal to the file size returns no data with success, and
  // reads are cut at the file's end.
  if (a.body.size() != 4 || a.body[0] != 0x00) return Response::Sw(SW_WRONG_LENGTH);
  FileNode* ef;
  if (const Response* bad = efCheck(card, &ef, false)) return *bad;
  size_t le = word(&a.body[1]);
  if (le == 0) le = 65536;
  const size_t off = a.p1p2();
  if (off > ef->data.size()) return Response::Sw(SW_WRONG_OFFSET);
  const size_t n = std::min(le, ef->data.size() - off);
  return Response{std::vector<uint8_t>(ef->data.data() + off, ef->data.data() + off + n), SW_OK};
}

}  // namespace

// Looks only among the EFs of the current DF, or of the MF when no DF is current.
FileNode* FindEF(CardState& card, uint16_t fid) {
  FileNode* df = currentDF(card);
  return df ? child(card, df->id, fid, false) : nullptr;
}

const Family& FileFamily() {
  static const Family f{"file",
                        {
                            {0x80, 0xFF, 0xE0, "CREATE FILE", createFile},
                            {0x00, 0xFF, 0xA4, "SELECT", selectFile},
                            {0x00, 0xFF, 0xE4, "DELETE FILE", deleteFile},
                            {0x00, 0xFF, 0x44, "ACTIVATE FILE", activate},
                            {0x00, 0xFF, 0xB0, "READ BINARY", readBinary, false, false, keyFileSelected},
                            {0x00, 0xFF, 0xD6, "UPDATE BINARY", updateBinary, false, false, keyFileSelected},
                            {0x00, 0xFF, 0xB2, "READ RECORD", readRecord, /*ownFormat=*/true},
                        }};
  return f;
}

}  // namespace simcard
