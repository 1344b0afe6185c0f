// Test support: waiting for a condition that nothing signals (a server that starts answering,
// a counter that another thread or process moves). WaitUntil polls the condition until it holds
// or a safety limit passes. The limit only keeps a broken test from hanging; it is never a
// measurement, so tests assert on the condition, not on how long it took.
//
// A plain function; safe on any thread. The condition runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace tavrel::testsupport {

// The safety limit of every wait in the test helpers unless the caller gives another.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Calls pred until it returns true (then true) or limit has passed (then false). The pause
// between calls starts short and grows to a few milliseconds, so a condition that is about to
// hold is seen at once and a long wait does not spin.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace tavrel::testsupport
