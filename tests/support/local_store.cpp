#include "local_store.h"

using localqm::Status;

localqm::Status createManagerAt(const std::string &root, const localqm::ManagerConfig &config,
                                bool makeDefault)
{
    localqm::FileHandle rootFd;
    Status status = localqm::openRoot(root, true, &rootFd);
    return status == Status::OK
               ? localqm::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                                        localqm::localSettings(config), makeDefault, "")
               : status;
}

localqm::Status openManagerAt(const std::string &root, const std::string &manager,
                              localqm::Manager *opened)
{
    localqm::FileHandle rootFd;
    Status status = localqm::openRoot(root, false, &rootFd);
    return status == Status::OK ? localqm::openManager(rootFd.get(), manager, opened) : status;
}

localqm::Status defineQueueAt(const std::string &root, const std::string &manager,
                              const localqm::QueueConfig &config)
{
    localqm::Manager opened;
    bool created = false;
    long long held = 0;
    Status status = openManagerAt(root, manager, &opened);
    return status == Status::OK ? localqm::defineQueue(opened, config, false, &created, &held)
                                : status;
}

localqm::Status openQueueAt(const std::string &root, const std::string &manager,
                            const std::string &queue, localqm::Queue *opened)
{
    localqm::Manager owner;
    Status status = openManagerAt(root, manager, &owner);
    return status == Status::OK ? localqm::openQueue(owner, queue, true, opened) : status;
}

std::string messagePath(const std::string &queueFolder, const std::string &name)
{
    return queueFolder + "/msg/" + name;
}
