// Everything the simulated key remembers: its identity, its file system, its
// security state, pending answers, fault rules and the state of command
// families. Saved to a file after each command, so that several processes
// (a test and the daemon behind pcscd) share one key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simcard {

// File system node. Access word of an EF: high byte read right, low byte
// write right; of the MF and a DF: high byte right to create files inside,
// low byte right to delete them. A right byte is a security level: 0x0F
// always, 0x1F user PIN, 0x3F SO PIN; higher values never.
struct FileNode {
  uint32_t id = 0;       // stable node id
  uint32_t parent = 0;   // node id of the parent DF (0 for the MF)
  uint16_t fid = 0;
  uint8_t type = 0;      // 0x38 for the MF and DFs, else the EF's type byte
  uint16_t access = 0;
  std::vector<uint8_t> name;  // MF and DF
  std::vector<uint8_t> data;  // EF contents (its size is data.size())
  bool isDF() const { return type == kDirType; }
  static constexpr uint8_t kDirType = 0x38;
};

// A rule that changes the key's answer to matching commands.
struct Fault {
  enum Shape : uint8_t { None = 0, Short = 1, Empty = 2, Long = 3 };
  int16_t cla = -1;       // -1: any
  int16_t ins = -1;       // -1: any
  uint32_t skip = 0;      // matching calls that pass untouched first ("after k chunks")
  uint32_t times = 1;     // calls it applies to after that; 0: every one
  uint16_t sw = 0;        // forced status word; the command is then not executed
  Shape shape = None;     // Short: drop shapeLen data bytes; Long: add shapeLen bytes
  uint32_t shapeLen = 0;
  uint32_t seen = 0, used = 0;  // bookkeeping
};

struct CardState {
  // Identity and answers to GET DATA.
  std::array<uint8_t, 8> serial{{0x56, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
  uint8_t cosVersion = 0x41;
  bool t0 = false;           // T=0 mode: case-4 answers wait for GET RESPONSE
  bool sections = true;      // reserved sections supported (else 6D00)
  uint16_t totalKB = 64;
  uint8_t category = 1;
  uint16_t bufLen = 0x0400;
  uint16_t safeState = 0;

  // File system and security.
  bool mfActive = false;
  uint32_t nextId = 1;
  std::vector<FileNode> files;
  uint32_t curDF = 0, curEF = 0;  // node ids, 0 for none
  uint8_t level = 0x0F;           // security level reached since power-on

  std::vector<uint8_t> pending;   // T=0 answer waiting for GET RESPONSE
  std::array<std::vector<uint8_t>, 3> sectionData{
      {std::vector<uint8_t>(64), std::vector<uint8_t>(64), std::vector<uint8_t>(192)}};
  std::vector<Fault> faults;
  std::map<std::string, std::vector<uint8_t>> families;  // family name -> its own saved state

  FileNode* node(uint32_t id);
  FileNode* mf();
  uint32_t usedBytes() const;
  uint32_t freeBytes() const;
  void powerReset();  // what a power cycle or reset clears

  std::vector<uint8_t> save() const;
  // Fails (returns false) on a damaged or foreign file.
  bool load(const std::vector<uint8_t>& bytes);
};

}  // namespace simcard
