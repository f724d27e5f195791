// Settings of the service and its single-instance guard.
//
// Settings come from built-in defaults under their string ids, overridable by
// the file named in SOCKVANE_SETTINGS (key=value lines). Besides the ids:
//   listen_address   address the listener binds (default 127.0.0.1)
//   allowed_origins  web origins that may open a connection (see OriginAllowed)
//   max_connections  connections served at the same time (default 128)
//   handshake_timeout seconds a new connection has to send its upgrade request (default 5)
//   allowed_uids     other local accounts (names or uids) whose programs may connect
//   local_file_origins web origins whose pages may name local files (default: loopback pages)
//   sff_libraries    secure-file library names a page may ask for, as name=file pairs
//   sff_providers    the same for the SKF libraries given to the secure-file library
//   sff_max_file     largest file (bytes) the secure-file commands read for a page
// 105, sff_libraries and sff_providers choose code to load: they are taken
// from the file only while it is this user's or root's and group and others
// may not write it; otherwise the default is used and the refusal logged.
#pragma once

#include <cstdint>
#include <string>

#include "zvplat/settings.h"

namespace sockvane {

const zvplat::Settings& serviceSettings();

// Written once by LoadStringTableSetting on the main thread, read-only afterwards.
extern std::string g_szTitle;        // 103
extern std::string g_szPort;         // 104, text
extern int g_nPort;                  // 104, value (0 when invalid)
extern std::string g_szSecMidddle;   // folder + 105
extern std::string g_szRootCert;     // folder + 110 + 106
extern std::string g_szClientCert;   // folder + 110 + 107
extern std::string g_szClientKey;    // folder + 110 + 108
extern std::string g_szClassName;    // 109
extern std::string g_szSeverPath;    // 110
extern bool g_bFlag111;              // 111
extern std::string g_szListenAddress;
extern std::string g_szAllowedOrigins;
extern int g_nMaxConnections;
extern int g_nHandshakeTimeoutMs;
extern std::string g_szAllowedUids;
extern std::string g_szLocalFileOrigins;
extern std::string g_szSffLibraries;
extern std::string g_szSffProviders;
extern uint64_t g_nSffMaxFile;  // sff_max_file: bytes

// Folder of the program, no trailing slash ("" when unknown).
std::string ProgramFolder();

// Port text to value: decimal digits only, 1 to 65535; 0 otherwise.
int ParsePort(const std::string& text);

// Fills the settings above. 0, or -1 when the port setting is missing or
// invalid (the service cannot start then).
int LoadStringTableSetting();

// Name of the single-instance guard for a port.
std::string MutexName(int port);

// Reads the settings and takes the single-instance lock of the port, kept for
// the life of the process. 1 when another instance holds it, 0 otherwise,
// -1 when the settings are unusable.
int isAlReadyRun();

}  // namespace sockvane
