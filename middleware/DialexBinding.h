// Binding of the dialog library: loaded on the first request that needs a
// window, from the middleware's own folder, and kept loaded afterwards.
#pragma once

#include <cstdint>

#include "Dialex.h"

struct DialexEntries {
  PFN_ZV_PopWindow ZV_PopWindow = nullptr;
  PFN_ZV_WindowClose ZV_WindowClose = nullptr;
  PFN_ZV_GetFilePath ZV_GetFilePath = nullptr;
  PFN_ZV_Progress_Init ZV_Progress_Init = nullptr;
  PFN_ZV_Progress_Update ZV_Progress_Update = nullptr;
  PFN_ZV_Progress_Final ZV_Progress_Final = nullptr;
};

// 1 when the dialog library is bound (ZV_PopWindow and ZV_WindowClose
// present), 0 when not; callers turn 0 into 0x2F000082. A library without
// the two required names is unloaded and the next call tries again.
int InitDialex();
// The entry points; valid only after InitDialex returned 1.
const DialexEntries& Dialex();
