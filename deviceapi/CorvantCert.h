// Certificates of the containers, for the certificate store's registration.
#pragma once

#include <cstdint>
#include <vector>

#include "CorvantContainer.h"

namespace kx {

constexpr size_t kCertField = 260;

// A container's certificate of key kind atSpec (1 exchange, 2 signature): from
// the cache when it holds it, else from the card (then cached when it fits).
uint32_t ReadContainerCert(KXCardContext* hCard, ContainerImage& img, int slot, uint32_t atSpec,
                           std::vector<uint8_t>* out);
// The key kind (atSpec) a certificate is registered with: 2 when its key usage has
// digitalSignature, 1 when not, fallback without key usage; kDamaged for
// bytes that are no certificate.
uint32_t CertKeySpec(const uint8_t* der, uint32_t len, uint32_t fallback, uint32_t* atSpec);

}  // namespace kx
