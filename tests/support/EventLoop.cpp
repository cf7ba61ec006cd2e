/*
 * Gives tests a Qt event loop. One QCoreApplication is made on demand and kept, PumpUntil checks a
 * condition between rounds of event handling, and a helper raises SIGTERM from its own thread
 * after a handler is installed.
 */
#include "EventLoop.h"

#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <csignal>
#include <thread>

void EnsureCoreApplication() {
    if (QCoreApplication::instance() == nullptr) {
        // argc and argv are static because QCoreApplication keeps references to them for its whole
        // life.
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv); // lives as long as the test program
    }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PumpFor(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

std::thread RaiseTerminationSignalAfter(std::chrono::milliseconds delay) {
    OnTerminationSignal([] {});
    return std::thread([delay] {
        std::this_thread::sleep_for(delay);
        ::raise(SIGTERM);
    });
}
