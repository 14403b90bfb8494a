/*
 * Describes local queue managers to the registry through a table of callbacks, and converts
 * between ManagerConfig and the stored settings. readLocalConfig does the checking for both
 * checkValues, which keeps only its status, and configOf, which keeps only the values. The delete
 * callbacks work in turn: mayDelete decides from the running state, and beforeRemoval marks the
 * queues and counts their messages.
 */
#include "localqm/local_kind.h"

#include "localqm/layout.h"
#include "localqm/local_mqi.h"

namespace localqm {

namespace {

const char *const *localKeys()
{
    // Static, so the returned pointer stays valid after the call. Besides name and type, these are
    // the keys localSettings writes.
    static const char *const keys[] = {
        "name", "type", "state", "max-msg-length", "ccsid", "lock-timeout-ms", nullptr};
    return keys;
}

Status checkValues(const registry::Manager &manager)
{
    ManagerConfig config;
    return readLocalConfig(manager.name, manager.settings, &config);
}

Status makeFolder(int folderFd, const store::Access &access)
{
    FileHandle queues;
    return store::createFolderAt(folderFd, QUEUES_FOLDER, access, &queues);
}

Status mayDelete(const registry::Manager &manager, bool force)
{
    if (configOf(manager).running && !force)
        return Status(Status::BUSY, "it is running: stop it first, or give --force");
    return Status::OK;
}

void beforeRemoval(const registry::Manager &manager, long long *removed)
{
    // The status carries no news here: markQueuesDeleted returns OK even when it had to skip
    // queues.
    markQueuesDeleted(manager, removed);
}

} // namespace

const registry::Kind LOCAL_KIND = {
    "local",
    "queue manager",
    "local queue manager",
    "local queue managers",
    localKeys,
    store::KeyRule::LENIENT,
    false,
    &LOCAL_PROVIDER,
    nullptr,
    nullptr,
    MQRC_RESOURCE_PROBLEM,
    checkValues,
    makeFolder,
    mayDelete,
    beforeRemoval,
};

store::Settings localSettings(const ManagerConfig &config)
{
    store::Settings settings;
    settings.lines = {{"state", config.running ? "running" : "stopped"},
                      {"max-msg-length", std::to_string(config.maxMsgLength)},
                      {"ccsid", std::to_string(config.ccsid)},
                      {"lock-timeout-ms", std::to_string(config.lockTimeoutMs)}};
    return settings;
}

Status readLocalConfig(const std::string &name, const store::Settings &settings,
                       ManagerConfig *config)
{
    ManagerConfig read;
    read.name = name;
    long long ccsid = DEFAULT_CCSID;
    std::string problem;
    // The first bad setting ends the chain, and *config is written only after all have passed, so
    // a failed read leaves the caller's values alone.
    if (!store::choiceSetting(settings, "state", "running", "stopped", &read.running, &problem) ||
        !store::numberSetting(settings, "max-msg-length", 0, MAX_MSG_LENGTH_LIMIT,
                              &read.maxMsgLength, &problem) ||
        !store::numberSetting(settings, "ccsid", 1, 65535, &ccsid, &problem, false) ||
        !store::numberSetting(settings, "lock-timeout-ms", 1, LOCK_TIMEOUT_LIMIT_MS,
                              &read.lockTimeoutMs, &problem, false))
        return Status(Status::DAMAGED, problem);
    // Checked to be at most 65535, so it fits a long on every platform.
    read.ccsid = static_cast<long>(ccsid);
    *config = read;
    return Status::OK;
}

ManagerConfig configOf(const registry::Manager &manager)
{
    ManagerConfig config;
    // Set beforehand because a failed read writes nothing: the result would then be this name with
    // the default values.
    config.name = manager.name;
    readLocalConfig(manager.name, manager.settings, &config);
    return config;
}

Status writeManagerConfig(const registry::Manager &manager, const ManagerConfig &config)
{
    return registry::rewriteSettings(manager, localSettings(config));
}

} // namespace localqm
