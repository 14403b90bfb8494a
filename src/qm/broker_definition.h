// Broker definitions on disk, as brenquil-qm makes and removes them: a
// queue manager folder under the root whose qmgr.conf says type=amqp (the
// format and its parser are in src/amqp/definition.h).
#ifndef BRENQUIL_QM_BROKER_DEFINITION_H
#define BRENQUIL_QM_BROKER_DEFINITION_H

#include "amqp/definition.h"

#include <string>
#include <vector>

namespace brokerqm {

enum class Kind {
    NONE,
    LOCAL,
    BROKER,
    DAMAGED,   // says type=amqp but does not parse
    UNREADABLE // not a folder, no readable qmgr.conf, or an unknown type
};

// What ROOT/<name> holds, without following a symlink planted for it.
// *definition is filled for a broker; *problem says why it is unreadable.
Kind kindOf(const std::string &root, const std::string &name, amqp::Definition *definition,
            std::string *problem);

// definitionNames (declared in broker_commands.h): every broker
// definition under the root, damaged ones too, by name.

// Refuses a password file that is not a regular file this user can read,
// or that group or others may read or write.  Never reads the secret out.
bool checkPasswordFile(const std::string &path, std::string *problem);

// Writes the definition as a new manager folder (0700, qmgr.conf 0600),
// whole or not at all; fails when any manager of the name exists.
bool createDefinition(const std::string &root, const amqp::Definition &definition, bool makeDefault,
                      std::string *problem);
// Removes a broker definition, never a local manager.
bool deleteDefinition(const std::string &root, const std::string &name, std::string *problem);

} // namespace brokerqm

#endif
