// Which thread is the local broker's delivery thread, as far as a bridge
// has seen it: its export callbacks note it, and stop() is refused there
// (waiting for the delivery in hand from inside it would never end).
#pragma once

namespace vrel::Bridges {

// Called by every export callback, on the local delivery thread.
void noteDeliveryThread() noexcept;

// Whether the calling thread is the local delivery thread.
bool onLocalDeliveryThread() noexcept;

}  // namespace vrel::Bridges
