// Writes the seed inputs of the decode fuzz targets: the generated sample of
// each top type, and for the seal a few forms the decoder accepts besides.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "seal_fixtures.h"

using namespace sealtest;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const Bytes& der) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                    static_cast<std::streamsize>(der.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path top = argv[1];
  write(top / "seal", "sample", generate("SEQUENCE:seal"));
  write(top / "sealsign", "sample", generate("SEQUENCE:sealsign"));
  write(top / "signdata", "sample", generate("SEQUENCE:signdata"));
  write(top / "sign", "sample", generate("SEQUENCE:sign"));

  SealParts p;
  write(top / "seal", "small", p.der());
  p.esID = "36 80 24 80 04 01 41 00 00 04 01 42 00 00";
  p.name = "2C 08 04 02 C3 9F 04 02 C3 A4";
  p.createDate = "37 0F 04 06 32 34 30 31 30 31 04 05 30 30 30 30 5A";
  p.extDatas = "30 15 30 08 06 01 2A 01 01 00 04 00 30 09 06 02 2A 03 04 03 61 62 63";
  p.signData = "03 02 03 F8";
  write(top / "seal", "constructed", p.der());
  return 0;
}
