// Running a bash completion function as bash does, for the completion tests.
#ifndef BRENQUIL_TESTS_BASH_COMPLETION_H
#define BRENQUIL_TESTS_BASH_COMPLETION_H

#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline constexpr char BASH[] = "/bin/bash";

// COMPREPLY of FUNCTION, from the completion FILE, for COMMAND followed by
// WORDS, the word at CURSOR (counted from the first after COMMAND; the last
// one when negative) being completed, with ROOT as the root of queue
// managers; sorted, one per line.
inline std::string completeInBash(const std::string &file, const std::string &function,
                                  const std::string &command, const std::vector<std::string> &words,
                                  int cursor, const std::string &root)
{
    std::string script = "source \"$1\"; function=$2; COMP_CWORD=$3; shift 3; "
                         "COMP_WORDS=(\"$@\"); "
                         "((COMP_CWORD > 0)) || COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                         "\"$function\"; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
    std::vector<std::string> argv = {
        "bash", "-c", script, "bash", file, function, std::to_string(cursor + 1), command};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessResult r = runProcess(BASH, argv, {"BRENQUIL_QM_ROOT=" + root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out == "\n" ? "" : r.out;
}

#endif
