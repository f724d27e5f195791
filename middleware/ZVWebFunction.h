// HTTP transfer of local files: PUT upload and GET download over http and
// https (libcurl's easy interface).
#pragma once

#include <cstddef>
#include <cstdint>

// The longest URL, base and remote name joined; longer ones are refused.
constexpr size_t kMaxUrl = 255;

// Seconds a whole transfer may take, however steadily a server trickles: the
// setting transfer_time_limit; half an hour when unset or not a positive
// number; at most 2147483 (about 24 days), the longest libcurl can time.
long WebTransferTimeLimit();

// PUT of the local file to baseUrl + "/" + remoteName. 0; 0x2F000081 when
// the transfer fails or the server does not answer 2xx; 0x2F000085 when the
// file does not open; 0x2F0000E5 for a refused path or URL.
uint32_t ZVSecMiddlewarePubFunc_WebPutFile(const char* localPath, const char* baseUrl, const char* remoteName);
// GET of url into the local file: the file takes the body only after a 2xx
// answer has arrived whole, and is left as it was otherwise. Codes as above.
uint32_t ZVSecMiddlewarePubFunc_WebGetFile(const char* localPath, const char* url);
