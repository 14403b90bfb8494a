// Shell completion from the table: brenquil-qm --complete WORD... answers
// for the words typed after the program's name, the last one being
// completed, what fits there.  The completion script reads a first line
// saying what to offer (words, files or groups), then the words, one a
// line, and keeps no list of its own.
#ifndef BRENQUIL_QM_COMPLETION_H
#define BRENQUIL_QM_COMPLETION_H

#include <string>
#include <vector>

namespace qm {

int runCompletion(const std::vector<std::string> &words);

} // namespace qm

#endif
