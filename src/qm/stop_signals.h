// How a following get (get --all --follow) is stopped: SIGINT or SIGTERM
// asks it to stop, and it stops between messages, so that the message
// being written when the signal came is finished, or left on the queue,
// never cut.  Caught by brenquil-qm alone, never by the MQI library.
#ifndef BRENQUIL_QM_STOP_SIGNALS_H
#define BRENQUIL_QM_STOP_SIGNALS_H

namespace qm {

// From here on, SIGINT and SIGTERM only ask for a stop.  System calls
// they interrupt go on (SA_RESTART), but for those that waits are made
// of, which return early: a waiter looks at stopAsked at least every
// STOP_LOOK_MS.
void catchStopSignals();
bool stopAsked();
// The signal that asked, as a name ("SIGTERM"); null when none did.
const char *stopSignalName();

const long long STOP_LOOK_MS = 250;

} // namespace qm

#endif
