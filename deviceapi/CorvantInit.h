// Start-up of the device API library: the transport library is loaded and its
// entry points are bound once, while this library is being loaded.
#pragma once

#include <cstdint>
#include <mutex>

namespace zvplat {
class NamedMutex;
}

namespace corvant {

// 0 once the transport is bound; 0xE0020007 when it could not be loaded or
// lacks DMConnectDev or DMListReaders. Every export answers this code then.
uint32_t BindStatus();

// Process-wide locks made at start-up: connections and transactions, and the
// registration of certificates.
std::recursive_mutex& TransactionLock();
std::mutex& CertRegistrationLock();
// The named mutex "_VorsanMutexTransactionKXLog_CSP5.0_", opened on first use
// and kept open; the device API never waits on it (null when it cannot be had).
zvplat::NamedMutex* LogMutex();

}  // namespace corvant
