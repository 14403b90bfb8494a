// Broker definitions in a scratch root, and brenquil runs against them.
#ifndef BRENQUIL_TESTS_AMQP_BROKER_RUN_H
#define BRENQUIL_TESTS_AMQP_BROKER_RUN_H

#include "process.h"

#include <string>
#include <vector>

// A root folder of definitions for one test.
class DefinitionRoot {
  public:
    // Writes ROOT/NAME/qmgr.conf (0600, folder 0700) with name= and
    // type=amqp, then the given lines.
    void define(const std::string &name, const std::vector<std::string> &lines);
    // A copy of a secret as a file of the given mode.
    std::string secretFile(const std::string &name, const std::string &secret, int mode = 0600);
    // A file of that many bytes, of a pattern that shows any byte out of place.
    std::string dataFile(const std::string &name, size_t size);
    const std::string &path() const { return scratch_.path(); }

  private:
    ScratchFolder scratch_;
};

ProcessResult runBrenquil(const DefinitionRoot &root, const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnv = {});

// The reason code of an output line such as "MQPUT ended with reason code
// 2009" (or "MQCONN ended with cc 2 rc 2035"); -1 when the line is missing.
long reasonOf(const std::string &output, const std::string &call);

#endif
