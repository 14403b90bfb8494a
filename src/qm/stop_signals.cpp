#include "qm/stop_signals.h"

#include <csignal>

namespace qm {

namespace {

volatile sig_atomic_t asked = 0;

void ask(int signal)
{
    asked = signal;
}

} // namespace

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = ask;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopAsked()
{
    return asked != 0;
}

const char *stopSignalName()
{
    return asked == SIGINT ? "SIGINT" : asked == SIGTERM ? "SIGTERM" : nullptr;
}

} // namespace qm
