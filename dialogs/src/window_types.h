// The window types: one show function per type of window. Every function here
// runs on the GUI thread (posted there by the exports); each window finishes
// its request when it ends.
#pragma once

#include <cstdint>
#include <string>

#include "Dialex.h"
#include "gui_thread.h"

namespace dialex {

void showChangePin(RequestPtr req, int retryCount);
void showVerifyPin(RequestPtr req);
void showEnsure(RequestPtr req, int seconds, const std::string& picture);  // types 3 and 6
void showFingerprint(RequestPtr req, int retryCount);
void showVerifyMsg(RequestPtr req, const std::string& message);
// Finishes req with 1 once the notice is up (window id written to the block);
// the notice stays until ZV_WindowClose(7).
void showNotice(RequestPtr req, ShowUIInfoBlock* block, const char* text);
// A code of ZV_WindowClose for every window of the type that is up.
void applyClose(int type, int code);

void showFileChooser(RequestPtr req);

void showProgress(RequestPtr req, int kind, uint64_t gen);
void progressUpdate(uint64_t gen, int percent);
void progressClose(uint64_t gen);

}  // namespace dialex
