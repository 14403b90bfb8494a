// What brenquil-qm --help, help COMMAND and COMMAND --help print, from the
// table: each command's forms (one for each set of options its kinds take),
// what it does, and a line for each of its options.
#ifndef BRENQUIL_QM_USAGE_H
#define BRENQUIL_QM_USAGE_H

#include "qm/commands.h"

namespace qm {

void printUsage();
void printHelp(const Command &command);

} // namespace qm

#endif
