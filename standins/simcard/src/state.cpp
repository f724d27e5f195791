/*
 * Keeps the simulated card's file tree and session state, and turns all of it into one byte image
 * and back. FileNode entries live in a flat list: a node with parent 0 is the root, and any other
 * node points to its parent by id. usedBytes and freeBytes measure that list against the card's
 * capacity in kilobytes. save writes every field in a fixed order, and load reads them back in the
 * same order, so both must change together. load only replaces the state after the whole image has
 * been checked.
 */
#include "simcard/state.h"

#include <cstring>

#include "simcard/wire.h"

namespace simcard {

namespace {

constexpr uint32_t kMagic = 0x56534D31;  // "VSM1"
// Each node is charged this many bytes on top of its data when space is counted.
constexpr uint32_t kNodeOverhead = 32;

}  // namespace

FileNode* CardState::node(uint32_t id) {
  // Id 0 never names a node, because a parent of 0 marks the root.
  if (id == 0) return nullptr;
  for (auto& f : files)
    if (f.id == id) return &f;
  return nullptr;
}

// Returns the first node with parent 0, or null when the list is empty.
FileNode* CardState::mf() {
  for (auto& f : files)
    if (f.parent == 0) return &f;
  return nullptr;
}

uint32_t CardState::usedBytes() const {
  uint32_t used = 0;
  // Example: two nodes with 10 and 0 data bytes give 32+10 + 32 = 74.
  for (const auto& f : files) used += kNodeOverhead + static_cast<uint32_t>(f.data.size());
  return used;
}

uint32_t CardState::freeBytes() const {
  uint32_t total = static_cast<uint32_t>(totalKB) * 1024;
  uint32_t used = usedBytes();
  // The result is clamped at zero, so a card filled past its capacity reports 0 free bytes rather
  // than wrapping around. Example: totalKB 1 gives 1024 bytes; 1100 bytes used gives 0.
  return used >= total ? 0 : total - used;
}

// Clears the pending bytes and the selected EF, and makes the root the current DF (0 when there is
// no root).
void CardState::powerReset() {
  level = 0x0F;
  pending.clear();
  curEF = 0;
  FileNode* m = mf();
  curDF = m ? m->id : 0;
}

// Every field is written with a fixed width, so the image layout depends only on this sequence.
// Vectors and strings are written through Writer's length-prefixed bytes and str calls.
std::vector<uint8_t> CardState::save() const {
  Writer w;
  w.u32(kMagic);
  w.bytes(std::vector<uint8_t>(serial.begin(), serial.end()));
  w.u8(cosVersion);
  w.u8(t0);
  w.u8(sections);
  w.u16(totalKB);
  w.u8(category);
  w.u16(bufLen);
  w.u16(safeState);
  w.u8(mfActive);
  w.u32(nextId);
  w.u32(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) {
    w.u32(f.id);
    w.u32(f.parent);
    w.u16(f.fid);
    w.u8(f.type);
    w.u16(f.access);
    w.bytes(f.name);
    w.bytes(f.data);
  }
  w.u32(curDF);
  w.u32(curEF);
  w.u8(level);
  w.bytes(pending);
  for (const auto& s : sectionData) w.bytes(s);
  w.u32(static_cast<uint32_t>(faults.size()));
  for (const auto& f : faults) {
    w.u16(static_cast<uint16_t>(f.cla));
    w.u16(static_cast<uint16_t>(f.ins));
    w.u32(f.skip);
    w.u32(f.times);
    w.u16(f.sw);
    w.u8(f.shape);
    w.u32(f.shapeLen);
    w.u32(f.seen);
    w.u32(f.used);
  }
  w.u32(static_cast<uint32_t>(families.size()));
  for (const auto& [k, v] : families) {
    w.str(k);
    w.bytes(v);
  }
  return w.out;
}

// Decodes into a fresh CardState, so a failure at any point leaves *this unchanged.
bool CardState::load(const std::vector<uint8_t>& bytes) {
  Reader r{bytes};
  CardState s;
  if (r.u32() != kMagic) return false;
  auto ser = r.bytes();
  // The serial has a fixed size in CardState, so an image with a serial of any other length is
  // rejected.
  if (ser.size() != s.serial.size()) return false;
  std::memcpy(s.serial.data(), ser.data(), ser.size());
  s.cosVersion = r.u8();
  s.t0 = r.u8();
  s.sections = r.u8();
  s.totalKB = r.u16();
  s.category = r.u8();
  s.bufLen = r.u16();
  s.safeState = r.u16();
  s.mfActive = r.u8();
  s.nextId = r.u32();
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    FileNode f;
    f.id = r.u32();
    f.parent = r.u32();
    f.fid = r.u16();
    f.type = r.u8();
    f.access = r.u16();
    f.name = r.bytes();
    f.data = r.bytes();
    s.files.push_back(std::move(f));
  }
  s.curDF = r.u32();
  s.curEF = r.u32();
  s.level = r.u8();
  s.pending = r.bytes();
  // Each section keeps the size it has in a fresh CardState. A section of any other length marks
  // the reader as failed, which stops the loops below and makes the load fail.
  for (auto& sec : s.sectionData) {
    size_t want = sec.size();
    sec = r.bytes();
    if (sec.size() != want) r.ok = false;
  }
  n = r.u32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    Fault f;
    f.cla = static_cast<int16_t>(r.u16());
    f.ins = static_cast<int16_t>(r.u16());
    f.skip = r.u32();
    f.times = r.u32();
    f.sw = r.u16();
    f.shape = static_cast<Fault::Shape>(r.u8());
    f.shapeLen = r.u32();
    f.seen = r.u32();
    f.used = r.u32();
    s.faults.push_back(f);
  }
  n = r.u32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    std::string k = r.str();
    s.families[k] = r.bytes();
  }
  // Besides a read error, an image with trailing bytes left after the last family is also
  // rejected.
  if (!r.ok || r.pos != bytes.size()) return false;
  *this = std::move(s);
  return true;
}

}  // namespace simcard
