#pragma once

// What the lock's tests look at inside a PhaseFairMutex, which offers no look
// of its own. An explicit instantiation may name a private member (access is
// not checked there), and the friend it defines hands out the pointer to it.
// Include it in one file of a test program only: it instantiates explicitly.

#include <atomic>
#include <cstdint>

#include "sys/rwlock.h"

namespace tidelark::testing {

struct TicketCounterKey {
    friend constexpr std::atomic<uint32_t> PhaseFairMutex::*ticketCounter(TicketCounterKey);
};

template <std::atomic<uint32_t> PhaseFairMutex::*counter>
struct TicketCounterOf {
    friend constexpr std::atomic<uint32_t> PhaseFairMutex::*ticketCounter(TicketCounterKey) { return counter; }
};

template struct TicketCounterOf<&PhaseFairMutex::nextTicket_>;

// The writers that have come so far, in or waiting or gone: for tests that
// line writers up in a known order.
inline uint32_t writersCome(const PhaseFairMutex& mu)
{
    return (mu.*ticketCounter(TicketCounterKey{})).load();
}

} // namespace tidelark::testing
