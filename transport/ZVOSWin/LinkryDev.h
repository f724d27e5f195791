// Finding the maker's keys and merging them into the shared slot table.
//
// HID keys are hidraw nodes, mass-storage keys SCSI generic nodes, both found
// through the platform's device listing (sysfs) and recognised by the USB
// vendor and product ids in their instance ids. PC/SC keys are readers whose
// names begin with a kind's prefix. pcsclite names a reader "<friendly name>
// XX YY" (reader and slot index, hex): such a reader takes slot XX + YY, a
// reader named "<prefix><digit>" that digit; the slot name is "<prefix><slot>"
// and the record's device path and instance id keep the real reader name.
#pragma once

#include <PCSC/pcsclite.h>
#include <PCSC/wintypes.h>

#include <array>
#include <cstdint>
#include <string>

#include "ZVIPC/ShmContext.h"

namespace linkry {

using DeviceList = std::array<DMShareDevRecord, MAX_DEVICE_NUM>;

// Whether a device instance id (USB\VID_565A&PID_0003\...) is a key of the
// kind; for kind 0 the parent's id is tried when the device's own has no
// vendor id.
bool IsDemlon(const std::string& instanceId, int kind, const std::string& parentInstanceId = {});

// The present keys of kind 0 or 1, packed from entry 0; false on failure.
bool ListUdiskHidDev(int kind, DeviceList& list, int* count);

// The slot of a PC/SC reader of the kind, -1 when the name is not the kind's
// or its number is not 0 to 3.
int pcscReaderSlot(const char* reader, int kind);
// The kind's readers of a reader multi-string, each at the index of its slot;
// kind 3 readers only while they hold a card.
bool ListCcidPcscDev(SCARDCONTEXT ctx, int kind, const char* readers, DeviceList& list, int* count);

// Merges a list into the kind's four records; the PC/SC kinds keep each entry
// at its index, the others take the first free record. 0 or the table's status.
uint32_t SynDevList(int kind, const DeviceList& list);

uint32_t RefreshDev_UDISK();
uint32_t RefreshDev_HID();
constexpr int kRefreshBothPcsc = 5;
uint32_t RefreshDev_CCID_PCSC(int which);  // 2, 3 or kRefreshBothPcsc
// The three refreshes; each failure logged. Always 0.
uint32_t RefreshReaders();

// Makes sure pcscd answers: 0 (and the table's service field set), the
// service-start code when pcscd is not there, or the context code.
uint32_t StartSCardSrv();

}  // namespace linkry
