#pragma once

#include <algorithm>
#include <chrono>

namespace tidelark {

// How long a thread that keeps finding work looks for more, awake, before it
// sleeps: a thread asleep takes tens of microseconds to wake on a busy
// machine, while a round trip between two threads awake takes a few. The
// window starts at `first`, doubles each time polling finds work, and halves
// to nothing each time it does not; closed, it opens again only after a sleep
// shorter than `quickWake`, so a trickle costs no polling.
struct PollWindow {
    static constexpr std::chrono::nanoseconds widest{20'000};
    static constexpr std::chrono::nanoseconds first{2'500};
    static constexpr std::chrono::nanoseconds quickWake{2 * widest};
    std::chrono::nanoseconds width{0};
};

inline bool isOpen(const PollWindow& window)
{
    return window.width.count() > 0;
}

// Polling found work.
inline void widen(PollWindow& window)
{
    window.width = std::clamp(2 * window.width, PollWindow::first, PollWindow::widest);
}

// Polling found nothing before the window ran out.
inline void narrow(PollWindow& window)
{
    window.width /= 2;
    if (window.width < PollWindow::first) window.width = std::chrono::nanoseconds{0};
}

// A sleep ended with work after `asleep`.
inline void wokeAfter(PollWindow& window, std::chrono::nanoseconds asleep)
{
    if (asleep < PollWindow::quickWake) widen(window);
}

} // namespace tidelark
