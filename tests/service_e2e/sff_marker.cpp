// A library a page might name: loading it leaves a file at $SFF_MARKER.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leaveMarker() {
  if (const char* p = std::getenv("SFF_MARKER"))
    if (FILE* f = std::fopen(p, "w")) std::fclose(f);
}

extern "C" __attribute__((visibility("default"))) unsigned SFF_SetProvider(const char*) { return 0; }
