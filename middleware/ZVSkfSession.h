// SKF session primitives. Every operation of the middleware follows one
// course: bind the SKF library of the present key type, choose the device,
// connect, open application and container, verify the PIN, work, close. The
// open operations fill an SkfSession whose owners close what was opened on
// every path; outputs are written within the capacity the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zvskf/SkfHandles.h"

// ---- Binding and name lists ------------------------------------------------

// Binding step: 0 with *skf set, or 0x2F000007 (with ownCode: the binding
// step's own code, 0xFFFFFFFF when no key type matches).
uint32_t ZVSecMiddlewarePubFunc_BindSkf(CDemlonSkf** skf, bool ownCode = false);
// The current binding without a binding step: 0, or 0x2F000007 when none.
uint32_t ZVSecMiddlewarePubFunc_CurrentSkf(CDemlonSkf** skf);

// Name lists through a buffer of bufSize bytes; the raw SKF result.
uint32_t SkfListDevices(CDemlonSkf* skf, std::vector<std::string>& names, size_t bufSize = 512);
uint32_t SkfListApplications(CDemlonSkf* skf, DEVHANDLE dev, std::vector<std::string>& names,
                             size_t bufSize = 512);
uint32_t SkfListContainers(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names,
                           size_t bufSize = 512);
uint32_t SkfListFiles(CDemlonSkf* skf, HAPPLICATION app, std::vector<std::string>& names, size_t bufSize = 512);
// Fills names from an SKF list call made with a buffer of bufSize bytes; the
// list's bytes as the library wrote them into *raw when given.
uint32_t SkfListNames(const std::function<ULONG(LPSTR, ULONG*)>& call, std::vector<std::string>& names,
                      size_t bufSize, std::string* raw = nullptr);
// The first name of a list call's result: 0, or code when the call failed
// (its raw code becomes the last error) or the list is empty.
uint32_t SkfFirstName(ULONG listRv, const std::vector<std::string>& names, uint32_t code, std::string* name);

// Key-count rule: none 0x2F000001; one: its name; more: "" (the SKF
// library decides which key an empty name connects).
uint32_t ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(CDemlonSkf* skf, std::string& device);
// Binding step, key-count rule and connection into s.dev:
// 0x2F000007 (or the binding step's own code, with ownCode), 0x2F000001,
// 0x2F000002.
uint32_t ZVSecMiddlewarePubFunc_ConnectByKeyCount(SkfSession& s, bool ownCode = false);

// A failed SKF step: its raw code becomes the last error (and is logged);
// returns the step's own code.
uint32_t StepFailed(uint32_t raw, uint32_t code);

// Connects device into s.dev: 0, or 0x2F000002 (raw code as last error).
uint32_t SkfConnectDevice(SkfSession& s, const char* device);
// Opens the named application of the connected device into s.app: 0, or
// code (raw code as last error).
uint32_t SkfOpenApp(SkfSession& s, const std::string& name, uint32_t code);
// Opens the first application of the connected device, or "test" when the
// list is empty and testFallback is set (else emptyCode); enumCode when the
// listing fails, 0x2F000011 when the application does not open.
uint32_t SkfOpenFirstApp(SkfSession& s, bool testFallback, uint32_t enumCode, uint32_t emptyCode);
// On s.skf: the first device of the list (0x2F000001), connected
// (0x2F000002), and its first application (0x2F000010, 0x2F000011).
uint32_t SkfOpenFirstDeviceApp(SkfSession& s, bool testFallback);

// Connects the named device and opens its first application; every failure
// returns the raw SKF code (the key-type operations).
uint32_t SkfOpenFirstAppRaw(SkfSession& s, const char* device);

// Copies text into out (capacity cap > 0), cut to fit, NUL-terminated.
void CopyText(const std::string& text, char* out, size_t cap);

// ---- Open and close --------------------------------------------------------

// Named device; the named application, or the first of the list (64-byte
// list) when the name is empty. 0x2F000007, 0x2F000002, 0x2F000011.
uint32_t ZVSecMiddlewarePubFunc_OpenApp(const char* device, const char* app, SkfSession& s);
// Named device, its first application. 0x2F000007, 0x2F000002, 0x2F000010, 0x2F000011.
uint32_t ZVSecMiddlewarePubFunc_OpenAppByName(const char* device, SkfSession& s);
// First device and its first application ("test" when none); a second
// present device and its application "test" in second.
uint32_t ZVSecMiddlewarePubFunc_OpenApplication(SkfSession& first, SkfSession& second);
// By the key-count rule: first application ("test" when none), first container.
uint32_t ZVSecMiddlewarePubFunc_OpenContainer(SkfSession& s);
// As OpenApp, then the named container (the first of the list when the name is empty).
uint32_t ZVSecMiddlewarePubFunc_OpenContainer1(const char* device, const char* app, const char* container,
                                               SkfSession& s);
// Named device (null: the first), first application, first SM2 container.
// With wantContainer false only the device is connected.
uint32_t ZVSecMiddlewarePubFunc_OpenSM2Container(const char* device, SkfSession& s, bool wantContainer = true);
// By the key-count rule: first application, the named container.
uint32_t ZVSecMiddlewarePubFunc_OpenSM2SetConName(const char* container, SkfSession& s);
// Named device, application and container (each required: 0x2F0000E5).
uint32_t ZVSecMiddlewarePubFunc_OpenSpecContainer(const char* device, const char* app, const char* container,
                                                  SkfSession& s);
uint32_t ZVSecMiddlewarePubFunc_CloseContainer(SkfSession& s);
uint32_t ZVSecMiddlewarePubFunc_CloseApp(SkfSession& s);
