// The five MQI calls: each connection goes to the provider its manager's
// definition names, the local queue manager or the AMQP plugin.  The
// plugin is loaded only when a broker definition is used, so a program
// that never reaches a broker needs none of its libraries.
#include "localqm/layout.h"
#include "mqi/mqi.h"
#include "mqirules/names.h"
#include "mqirules/provider.h"

#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct Route {
    const BrenquilProvider *provider = nullptr;
    MQHCONN handle = MQHC_UNUSABLE_HCONN;
};

// One connection per process, as the providers have.
Route active;
std::mutex routeLock;

void fail(PMQLONG compCode, PMQLONG reason, MQLONG rc)
{
    if (compCode != nullptr)
        *compCode = MQCC_FAILED;
    if (reason != nullptr)
        *reason = rc;
}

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

// The plugin lies beside the MQI library in the private folder (and beside
// everything in a build tree), or in the private folder seen from an
// installed program's own.  It is named by its full path, so no search
// path (nor a sanitizer's interception of dlopen) decides which is taken.
void *openPlugin()
{
    std::string folder = ownFolder();
    if (!folder.empty()) {
        for (const std::string &candidate :
             {folder + "/" + BRENQUIL_AMQP_PLUGIN_FILE,
              folder + "/" + BRENQUIL_PLUGIN_FROM_BINDIR + "/" + BRENQUIL_AMQP_PLUGIN_FILE}) {
            if (access(candidate.c_str(), F_OK) != 0)
                continue;
            void *library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library != nullptr)
                return library;
        }
    }
    // Elsewhere (a test program in a folder of its own): the run path.
    return dlopen(BRENQUIL_AMQP_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
}

// Kept loaded once loaded: its code may still be on some thread's stack.
const BrenquilProvider *amqpProvider()
{
    static const BrenquilProvider *provider = nullptr;
    if (provider != nullptr)
        return provider;
    void *library = openPlugin();
    if (library == nullptr)
        return nullptr;
    auto entry =
        reinterpret_cast<BrenquilProviderEntry>(dlsym(library, BRENQUIL_AMQP_PLUGIN_SYMBOL));
    const BrenquilProvider *found = entry != nullptr ? entry() : nullptr;
    if (found == nullptr || found->version != BRENQUIL_PROVIDER_VERSION) {
        dlclose(library);
        return nullptr;
    }
    provider = found;
    return provider;
}

bool routes(MQHCONN hconn)
{
    return active.provider != nullptr && hconn == active.handle;
}

} // namespace

extern "C" void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(routeLock);
    if (active.provider != nullptr) {
        if (pHconn != nullptr)
            *pHconn = active.handle;
        if (pCompCode != nullptr)
            *pCompCode = MQCC_WARNING;
        if (pReason != nullptr)
            *pReason = MQRC_ALREADY_CONNECTED;
        return;
    }
    if (pHconn == nullptr || pQMgrName == nullptr) {
        fail(pCompCode, pReason, pHconn == nullptr ? MQRC_HCONN_ERROR : MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    *pHconn = MQHC_UNUSABLE_HCONN;

    std::string root;
    std::string name;
    mqirules::FieldName given = mqirules::nameFromField(pQMgrName, MQ_Q_MGR_NAME_LENGTH, &name);
    if (!localqm::rootFolder(&root) || given == mqirules::FieldName::INVALID) {
        fail(pCompCode, pReason, MQRC_Q_MGR_NAME_ERROR);
        return;
    }

    // Anything but a readable broker definition is the local provider's
    // to judge: it gives the codes for a missing or damaged manager.
    const BrenquilProvider *provider = &localqm::LOCAL_PROVIDER;
    localqm::FileHandle rootFd;
    localqm::Manager manager;
    std::string resolved = name;
    if (localqm::openRoot(root, false, &rootFd) == localqm::Status::OK &&
        (!resolved.empty() ||
         localqm::readDefaultManager(rootFd.get(), &resolved) == localqm::Status::OK) &&
        localqm::openManager(rootFd.get(), resolved, &manager) == localqm::Status::OK &&
        manager.config.type == "amqp") {
        name = resolved;
        provider = amqpProvider();
        if (provider == nullptr) {
            // A broker definition this installation cannot serve.
            fail(pCompCode, pReason, MQRC_Q_MGR_NOT_AVAILABLE);
            return;
        }
    }

    MQLONG compCode = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    provider->connect(name.c_str(), root.c_str(), pHconn, &compCode, &reason);
    if (compCode != MQCC_FAILED) {
        active.provider = provider;
        active.handle = *pHconn;
    }
    if (pCompCode != nullptr)
        *pCompCode = compCode;
    if (pReason != nullptr)
        *pReason = reason;
}

extern "C" void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                       PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(routeLock);
    if (!routes(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    active.provider->open(Hconn, pObjDesc, Options, pHobj, pCompCode, pReason);
}

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(routeLock);
    if (!routes(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    active.provider->put(Hconn, Hobj, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer, pCompCode,
                         pReason);
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                        PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(routeLock);
    if (!routes(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    active.provider->close(Hconn, pHobj, Options, pCompCode, pReason);
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(routeLock);
    if (pHconn == nullptr || !routes(*pHconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    MQLONG compCode = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    active.provider->disconnect(pHconn, &compCode, &reason);
    if (compCode != MQCC_FAILED)
        active = Route();
    if (pCompCode != nullptr)
        *pCompCode = compCode;
    if (pReason != nullptr)
        *pReason = reason;
}
