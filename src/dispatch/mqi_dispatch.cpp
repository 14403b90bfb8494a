// The five MQI calls: each connection goes to the provider of its
// manager's kind, as the registry of the root resolved it.  A provider
// other than the local queue manager is a library loaded only when a
// manager of its kind is used, so a program that never reaches a broker
// needs none of its libraries.
//
// One connection per process, shared by its threads: each call holds the
// process's lock, so a provider never sees two calls at once.
#include "dispatch/last_failure.h"
#include "dispatch/provider_library.h"
#include "mqi/mqi.h"
#include "mqirules/call_rules.h"
#include "mqirules/failure.h"
#include "mqirules/mqi_calls.h"
#include "mqirules/names.h"
#include "mqirules/provider.h"
#include "mqirules/reasons.h"
#include "registry/registry.h"

#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using mqirules::fail;
using mqirules::setResult;
using util::Status;

struct Connection {
    mqirules::Connection calls;
    MQHCONN handle = MQHC_UNUSABLE_HCONN;
    // What the provider was handed: kept for as long as it connects.
    util::FileHandle root;
    registry::Manager manager;
    std::vector<BrenquilSetting> settings;
};

Connection connection;
MQHCONN lastHandle = 0;
// Why the last call failed (OK after one that did not).
Status lastFailed;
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
// *why says what every place tried gave, dlerror()'s words for each.
void *openProviderLibrary(const std::string &file, std::string *why)
{
    auto tried = [why](const std::string &path) {
        void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char *error = dlerror();
            *why += std::string(why->empty() ? "" : "; ") + (error != nullptr ? error : path);
        }
        return library;
    };
    std::string folder = ownFolder();
    if (!folder.empty()) {
        std::string beside = folder + "/";
        std::string installed = folder + "/" + BRENQUIL_PLUGIN_FROM_BINDIR + "/";
        for (const std::string &candidate : {beside.append(file), installed.append(file)}) {
            if (access(candidate.c_str(), F_OK) != 0)
                continue;
            if (void *library = tried(candidate))
                return library;
        }
    }
    // Elsewhere (a test program in a folder of its own): the run path.
    return tried(file);
}

// The provider that serves the kind, loaded once.
Status providerOf(const registry::Kind &kind, const BrenquilProvider **provider)
{
    if (kind.builtIn != nullptr) {
        *provider = kind.builtIn;
        return Status::OK;
    }
    static std::map<std::string, const BrenquilProvider *> loaded;
    auto found = loaded.find(kind.providerFile);
    if (found != loaded.end()) {
        *provider = found->second;
        return Status::OK;
    }
    void *library = nullptr;
    Status opened = mqidispatch::providerLibrary(kind, &library);
    if (opened != Status::OK)
        return opened;
    auto entry = reinterpret_cast<BrenquilProviderEntry>(dlsym(library, BRENQUIL_PROVIDER_ENTRY));
    const BrenquilProvider *served = entry != nullptr ? entry() : nullptr;
    if (served == nullptr || served->version != BRENQUIL_PROVIDER_VERSION) {
        std::string what = served == nullptr
                               ? std::string("exports no ") + BRENQUIL_PROVIDER_ENTRY
                               : "is of provider version " + std::to_string(served->version) +
                                     ", not " + std::to_string(BRENQUIL_PROVIDER_VERSION);
        return Status(Status::UNSUPPORTED,
                      std::string("the provider library ") + kind.providerFile + " " + what)
            .withReason(MQRC_Q_MGR_NOT_AVAILABLE);
    }
    loaded[kind.providerFile] = served;
    *provider = served;
    return Status::OK;
}

bool isConnection(MQHCONN hconn)
{
    return connection.calls.provider != nullptr && hconn == connection.handle;
}

// A call on no connection of this process.
void refuseHandle(PMQLONG pCompCode, PMQLONG pReason)
{
    lastFailed = mqirules::failureOf(MQRC_HCONN_ERROR);
    fail(pCompCode, pReason, MQRC_HCONN_ERROR);
}

} // namespace

// A library is kept loaded once loaded, as its code may still be on some
// thread's stack; brenquil-qm asks for one outside the MQI calls too.
Status mqidispatch::providerLibrary(const registry::Kind &kind, void **library)
{
    if (kind.unavailable != nullptr)
        return Status(Status::UNSUPPORTED, kind.unavailable).withReason(MQRC_Q_MGR_NOT_AVAILABLE);
    static std::mutex loadLock;
    static std::map<std::string, void *> loaded;
    std::lock_guard<std::mutex> guard(loadLock);
    auto found = loaded.find(kind.providerFile);
    if (found != loaded.end()) {
        *library = found->second;
        return Status::OK;
    }
    // A kind this installation cannot serve: as for a manager that is not
    // there now (2059), but it will not come by waiting.
    std::string why;
    void *opened = openProviderLibrary(kind.providerFile, &why);
    if (opened == nullptr) {
        return Status(Status::UNSUPPORTED, std::string("the provider of managers of type ") +
                                               kind.type + " cannot be loaded: " + why)
            .withReason(MQRC_Q_MGR_NOT_AVAILABLE);
    }
    loaded[kind.providerFile] = opened;
    *library = opened;
    return Status::OK;
}

Status mqidispatch::lastFailure()
{
    std::lock_guard<std::mutex> guard(callLock);
    return lastFailed;
}

extern "C" void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (connection.calls.provider != nullptr) {
        if (pHconn != nullptr)
            *pHconn = connection.handle;
        lastFailed = Status();
        setResult(pCompCode, pReason, MQCC_WARNING, MQRC_ALREADY_CONNECTED);
        return;
    }
    auto refuse = [&](const Status &why) {
        MQLONG reason = mqirules::reasonOf(why, mqirules::Object::MANAGER);
        lastFailed = why;
        lastFailed.withReason(reason);
        fail(pCompCode, pReason, reason);
        connection = Connection();
    };
    if (pHconn == nullptr || pQMgrName == nullptr) {
        refuse(mqirules::failureOf(pHconn == nullptr ? MQRC_HCONN_ERROR : MQRC_Q_MGR_NAME_ERROR));
        return;
    }
    *pHconn = MQHC_UNUSABLE_HCONN;

    std::string name;
    if (mqirules::nameFromField(pQMgrName, MQ_Q_MGR_NAME_LENGTH, &name) ==
        mqirules::FieldName::INVALID) {
        refuse(mqirules::failureOf(MQRC_Q_MGR_NAME_ERROR, "not a valid queue manager name"));
        return;
    }
    // Made in place: the provider may keep what it is handed until its
    // disconnect.
    Status status = registry::resolveManager(name, &connection.root, &connection.manager);
    const BrenquilProvider *provider = nullptr;
    if (status == Status::OK)
        status = providerOf(*connection.manager.kind, &provider);
    if (status != Status::OK) {
        refuse(status);
        return;
    }
    connection.settings = connection.manager.settings.view();
    BrenquilManager resolved = {connection.manager.name.c_str(), connection.root.get(),
                                connection.manager.folder.get(), connection.settings.data(),
                                connection.settings.size()};
    BrenquilFailure why{};
    void *state = nullptr;
    MQLONG reason = provider->connect(&resolved, &state, &why);
    if (reason != MQRC_NONE) {
        refuse(mqirules::fromFailure(why, reason));
        return;
    }
    connection.calls.provider = provider;
    connection.calls.state = state;
    connection.calls.managerName = connection.manager.name;
    connection.handle = ++lastHandle;
    *pHconn = connection.handle;
    lastFailed = Status();
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

extern "C" void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                       PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        refuseHandle(pCompCode, pReason);
        return;
    }
    mqirules::openQueue(connection.calls, pObjDesc, Options, pHobj, pCompCode, pReason,
                        &lastFailed);
}

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        refuseHandle(pCompCode, pReason);
        return;
    }
    mqirules::putMessage(connection.calls, Hobj, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer,
                         pCompCode, pReason, &lastFailed);
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                        PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        refuseHandle(pCompCode, pReason);
        return;
    }
    mqirules::closeQueue(connection.calls, pHobj, Options, pCompCode, pReason, &lastFailed);
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (pHconn == nullptr || !isConnection(*pHconn)) {
        refuseHandle(pCompCode, pReason);
        return;
    }
    mqirules::disconnect(connection.calls);
    connection = Connection();
    *pHconn = MQHC_UNUSABLE_HCONN;
    lastFailed = Status();
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}
