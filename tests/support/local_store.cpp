/*
 * Sets up and opens managers and queues under a root path, and builds message file names and
 * contents in memory. The Status functions run their steps in order and return the first status
 * that is not OK, so a later step never works on something that failed to open. Both queue
 * functions reach their manager through openManagerAt.
 */
#include "local_store.h"

#include "localqm/message_file.h"

#include <cstdio>
#include <cstring>

using util::Status;

util::Status createManagerAt(const std::string &root, const localqm::ManagerConfig &config,
                             bool makeDefault)
{
    util::FileHandle rootFd;
    Status status = registry::openRoot(root, true, &rootFd);
    return status == Status::OK
               ? registry::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                                         localqm::localSettings(config), makeDefault, "")
               : status;
}

util::Status openManagerAt(const std::string &root, const std::string &manager,
                           registry::Manager *opened)
{
    util::FileHandle rootFd;
    Status status = registry::openRoot(root, false, &rootFd);
    return status == Status::OK ? registry::openManager(rootFd.get(), manager, opened) : status;
}

util::Status defineQueueAt(const std::string &root, const std::string &manager,
                           const localqm::QueueConfig &config)
{
    registry::Manager opened;
    // defineQueue reports through these two, but they are dropped here: the caller learns the
    // status alone.
    bool created = false;
    long long held = 0;
    Status status = openManagerAt(root, manager, &opened);
    return status == Status::OK ? localqm::defineQueue(opened, config, false, &created, &held)
                                : status;
}

util::Status openQueueAt(const std::string &root, const std::string &manager,
                         const std::string &queue, localqm::Queue *opened)
{
    registry::Manager owner;
    Status status = openManagerAt(root, manager, &owner);
    return status == Status::OK ? localqm::openQueue(owner, queue, true, opened) : status;
}

std::string messagePath(const std::string &queueFolder, const std::string &name)
{
    return queueFolder + "/msg/" + name;
}

std::string arrival(unsigned long long number)
{
    char name[32];
    // Padding to 20 digits, enough for any 64-bit number, makes name order follow arrival order: 7
    // gives 9-00000000000000000007.msg, whose 26 characters fit the buffer.
    snprintf(name, sizeof name, "9-%020llu.msg", number);
    return name;
}

std::string messageFileOf(const MQMD &md, const std::string &data)
{
    std::string file(localqm::MESSAGE_PREAMBLE_LENGTH, '\0');
    localqm::buildHeader(reinterpret_cast<unsigned char *>(&file[0]), md, data.size(),
                         localqm::checksumOf(data.data(), data.size()));
    // The checksum covers data alone, not md. The preamble must have room for the header and md
    // together, because data starts right after it.
    memcpy(&file[localqm::MESSAGE_HEADER_LENGTH], &md, sizeof md);
    return file + data;
}
