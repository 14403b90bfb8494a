// The few things of the local queue manager's store that broker
// definitions share: the root, the folder of a name, the default mark and
// the number rule.  Kept here alone, so that a change of the store's
// interface touches one file of the broker side.
#ifndef BRENQUIL_QM_BROKER_LOCAL_H
#define BRENQUIL_QM_BROKER_LOCAL_H

#include "localqm/layout.h"

#include <string>

namespace brokerqm {

// Empty when there is no root to be had (no variable, no HOME).
inline std::string rootFolder()
{
    std::string root;
    return localqm::rootFolder(&root) ? root : std::string();
}

// ROOT/<encoded name>, as for a local manager.
inline std::string managerFolder(const std::string &root, const std::string &name)
{
    return localqm::managerFolder(root, name);
}

inline bool isDefaultManager(const std::string &root, const std::string &name)
{
    std::string defaultName;
    localqm::FileHandle rootFd;
    return localqm::openRoot(root, false, &rootFd) == localqm::Status::OK &&
           localqm::readDefaultManager(rootFd.get(), &defaultName) == localqm::Status::OK &&
           defaultName == name;
}

inline bool parseNumber(const std::string &text, long long low, long long high, long long *number)
{
    return localqm::parseNumber(text, low, high, number);
}

} // namespace brokerqm

#endif
