#pragma once

// The eROT's answers that wellnessd's properties serve, kept current by a
// worker: the health poll and the certificate chain are fetched there, on
// start and every few seconds, so that no read waits on the eROT (a silent
// one holds each call for five attempts of 25 s).

#include <memory>
#include <string>

struct CertificateChain;

namespace wellnessd
{

// The worker: polls the health, then fetches the chain while secure boot
// has ended well (forgetting it otherwise), then waits for the next round
// or a wake-up.
void ErotWatch_Task();

// Starts the next round now (secure boot has ended well, say).
void WakeErotWatch();

// The last poll's health text: "" until the first poll ends, and after a
// failed one.
std::string KeptErotHealthStatus();

// The chain of the last fetch; null before the first, after a failed one,
// and while secure boot has not ended well.
std::shared_ptr<const CertificateChain> KeptErotCertificateChain();

} // namespace wellnessd
