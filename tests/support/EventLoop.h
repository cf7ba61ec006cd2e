#pragma once

#include <chrono>
#include <functional>
#include <thread>

// A Qt application object for tests that need an event loop (made once per test program; GUI-less).
void EnsureCoreApplication();
// Runs the event loop until `done` holds or the time is up; returns `done()`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the event loop for a while.
void PumpFor(std::chrono::milliseconds duration);
// Takes over the termination signals (EnsureCoreApplication first) and raises SIGTERM `delay` from now, from a thread
// of its own, which the caller joins. For a process of its own: the signal's stop lasts for the rest of its life.
std::thread RaiseTerminationSignalAfter(std::chrono::milliseconds delay);
