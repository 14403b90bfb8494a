// The five MQI calls: each connection goes to the provider of its
// manager's kind, as the registry of the root resolved it.  A provider
// other than the local queue manager is a library loaded only when a
// manager of its kind is used, so a program that never reaches a broker
// needs none of its libraries.
//
// One connection per process, shared by its threads: each call holds the
// process's lock, so a provider never sees two calls at once.
#include "localqm/local_mqi.h"
#include "localqm/registry.h"
#include "mqi/mqi.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"
#include "mqirules/provider.h"

#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using localqm::Status;
using mqirules::fail;
using mqirules::setResult;

struct Connection {
    const BrenquilProvider *provider = nullptr;
    void *state = nullptr;
    MQHCONN handle = MQHC_UNUSABLE_HCONN;
    // What the provider was handed: kept for as long as it connects.
    localqm::FileHandle root;
    localqm::Manager manager;
    std::vector<BrenquilSetting> settings;
};

Connection connection;
MQHCONN lastHandle = 0;
std::mutex callLock;

// The folder of the program or library this code is part of.
std::string ownFolder()
{
    Dl_info info;
    std::string path;
    char exe[PATH_MAX];
    if (dladdr(reinterpret_cast<void *>(&ownFolder), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        path = info.dli_fname;
    } else {
        ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length > 0)
            path.assign(exe, static_cast<size_t>(length));
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A provider library lies beside the MQI library in the private folder
// (and beside everything in a build tree), or in the private folder seen
// from an installed program's own.  It is named by its full path, so no
// search path (nor a sanitizer's interception of dlopen) decides which is
// taken.  The file's name comes from the registry's table, never from a
// config.
void *openProviderLibrary(const std::string &file)
{
    std::string folder = ownFolder();
    if (!folder.empty()) {
        std::string beside = folder + "/";
        std::string installed = folder + "/" + BRENQUIL_PLUGIN_FROM_BINDIR + "/";
        for (const std::string &candidate : {beside.append(file), installed.append(file)}) {
            if (access(candidate.c_str(), F_OK) != 0)
                continue;
            void *library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library != nullptr)
                return library;
        }
    }
    // Elsewhere (a test program in a folder of its own): the run path.
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Null when this installation cannot serve the kind.  A library is kept
// loaded once loaded: its code may still be on some thread's stack.
const BrenquilProvider *providerOf(const localqm::Kind &kind)
{
    if (kind.providerFile == nullptr)
        return &localqm::LOCAL_PROVIDER;
    static std::map<std::string, const BrenquilProvider *> loaded;
    auto found = loaded.find(kind.providerFile);
    if (found != loaded.end())
        return found->second;
    void *library = openProviderLibrary(kind.providerFile);
    if (library == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<BrenquilProviderEntry>(dlsym(library, BRENQUIL_PROVIDER_ENTRY));
    const BrenquilProvider *provider = entry != nullptr ? entry() : nullptr;
    if (provider == nullptr || provider->version != BRENQUIL_PROVIDER_VERSION) {
        dlclose(library);
        return nullptr;
    }
    loaded[kind.providerFile] = provider;
    return provider;
}

// What a connection to a manager the registry could not open gives.
MQLONG refusalOf(Status status, const localqm::Manager &manager)
{
    switch (status) {
    case Status::NOT_FOUND:
    case Status::INVALID:
        return MQRC_Q_MGR_NAME_ERROR;
    case Status::NO_ACCESS:
        return MQRC_NOT_AUTHORIZED;
    case Status::DAMAGED:
        return manager.kind != nullptr ? manager.kind->damagedReason : MQRC_RESOURCE_PROBLEM;
    default:
        return MQRC_RESOURCE_PROBLEM;
    }
}

bool isConnection(MQHCONN hconn)
{
    return connection.provider != nullptr && hconn == connection.handle;
}

} // namespace

extern "C" void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (connection.provider != nullptr) {
        if (pHconn != nullptr)
            *pHconn = connection.handle;
        setResult(pCompCode, pReason, MQCC_WARNING, MQRC_ALREADY_CONNECTED);
        return;
    }
    if (pHconn == nullptr || pQMgrName == nullptr) {
        fail(pCompCode, pReason, pHconn == nullptr ? MQRC_HCONN_ERROR : MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    *pHconn = MQHC_UNUSABLE_HCONN;

    std::string name;
    if (mqirules::nameFromField(pQMgrName, MQ_Q_MGR_NAME_LENGTH, &name) ==
        mqirules::FieldName::INVALID) {
        fail(pCompCode, pReason, MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    // Made in place: the provider may keep what it is handed until its
    // disconnect.
    Status status = localqm::resolveManager(name, &connection.root, &connection.manager);
    if (status != Status::OK) {
        fail(pCompCode, pReason, refusalOf(status, connection.manager));
        connection = Connection();
        return;
    }
    const BrenquilProvider *provider = providerOf(*connection.manager.kind);
    if (provider == nullptr) {
        // A kind of manager this installation cannot serve.
        fail(pCompCode, pReason, MQRC_Q_MGR_NOT_AVAILABLE);
        connection = Connection();
        return;
    }
    connection.settings = connection.manager.settings.view();
    BrenquilManager resolved = {connection.manager.name.c_str(), connection.root.get(),
                                connection.manager.folder.get(), connection.settings.data(),
                                connection.settings.size()};
    MQLONG compCode = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    provider->connect(&resolved, &connection.state, &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        connection = Connection();
    } else {
        connection.provider = provider;
        connection.handle = ++lastHandle;
        *pHconn = connection.handle;
    }
    setResult(pCompCode, pReason, compCode, reason);
}

extern "C" void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                       PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    connection.provider->open(connection.state, pObjDesc, Options, pHobj, pCompCode, pReason);
}

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    connection.provider->put(connection.state, Hobj, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer,
                             pCompCode, pReason);
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                        PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    connection.provider->close(connection.state, pHobj, Options, pCompCode, pReason);
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (pHconn == nullptr || !isConnection(*pHconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    MQLONG compCode = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    connection.provider->disconnect(connection.state, &compCode, &reason);
    connection = Connection();
    *pHconn = MQHC_UNUSABLE_HCONN;
    setResult(pCompCode, pReason, compCode, reason);
}
