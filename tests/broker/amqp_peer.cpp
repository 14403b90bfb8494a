// A small AMQP 1.0 peer on Qpid Proton's C library, for the outcomes that
// RabbitMQ never gives.  It listens on 127.0.0.1 on a free port, writes
// the port to PORT_FILE, and answers each message by the target address
// of the link it came on (the part after its last '/'):
//
//   accept                     accepted
//   reject[:CONDITION]         rejected with that error condition
//   release                    released
//   modify                     modified (delivery-failed, undeliverable-here)
//   settle                     settled with no outcome at all
//   received                   settled in the received state, which is no outcome
//   silent                     never settled, no disposition
//   detach[:CONDITION]         the link detached (closed) with that error
//   end[:CONDITION]            the session ended with that error
//   close[:CONDITION]          the connection closed with that error
//   drop                       the TCP connection cut, no AMQP close
//   limit:N                    accepted, on a link whose max-message-size is N
//   refuse[:CONDITION]         the link refused at attach (either role)
//   unanswered                 the link's attach never answered
//
// The CONDITION "none" is an answer without any error.  "|TEXT" at the end
// gives the error a description.  Since ':' and '-' are
// not allowed in a queue name, "reject.amqp.resource_limit_exceeded" is the
// same as "reject:amqp:resource-limit-exceeded" ('.' for ':', '_' for '-').
// Any other address is accepted.
//
// A receiving link (the client's) is attached with the snd-settle-mode it
// asked for and gets nothing, unless refused, or unless --scripts DIR holds
// a file named as the last part of its source address: a script, one step
// a line, whose messages go as the link's credit allows:
//
//   snd-settle-mode MODE       the attach answers unsettled, settled or mixed
//   settled                    the deliveries after it go settled
//   send FILE                  one delivery of FILE's bytes, as they are
//   abort BYTES FILE           FILE's bytes, aborted once more than BYTES
//                              of them went out (beyond the client's window,
//                              so that it has taken some before the abort)
//
// FILE is in DIR.  Each step is logged as "sent ADDRESS FILE" or "aborted
// ADDRESS FILE", and what the client makes of a delivery as "outcome
// ADDRESS FILE accepted" (rejected, released, modified, settled).  SASL: PLAIN or
// ANONYMOUS, any password; refused for the user "refused", or for everyone
// with --refuse-sasl.  With --on-open close[:CONDITION] the connection's
// open is answered by a close with that error, with --on-open drop by the
// TCP connection cut.  With --silent-end a session the client ends is never
// answered, as a broker under load may be slow to.  Each message is logged
// on standard output as "message ADDRESS SIZE".  The peer exits after --lifetime seconds
// (default 600) so that none outlives a test run.
#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/listener.h>
#include <proton/netaddr.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/sasl_plugin.h>
#include <proton/session.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool refuseEveryone = false;
bool answerEnds = true;
const char *onOpen = "";
std::string scriptFolder;

struct Mode {
    std::string name;
    std::string condition;
    std::string text;
};

Mode modeOf(const char *address)
{
    std::string target = address != nullptr ? address : "";
    target = target.substr(target.rfind('/') + 1);
    Mode mode;
    std::string::size_type bar = target.find('|');
    if (bar != std::string::npos) {
        mode.text = target.substr(bar + 1);
        target = target.substr(0, bar);
    }
    std::string::size_type separator = target.find_first_of(".:");
    mode.name = target.substr(0, separator);
    if (separator == std::string::npos)
        return mode;
    mode.condition = target.substr(separator + 1);
    // The form that is also a valid queue name: '.' for ':', '_' for '-'.
    if (target[separator] == '.')
        for (char &c : mode.condition)
            c = c == '.' ? ':' : c == '_' ? '-' : c;
    return mode;
}

void setCondition(pn_condition_t *condition, const Mode &mode, const char *fallback)
{
    if (mode.condition == "none")
        return;
    pn_condition_set_name(condition, mode.condition.empty() ? fallback : mode.condition.c_str());
    if (!mode.text.empty())
        pn_condition_set_description(condition, mode.text.c_str());
}

// --- SASL: the library's server side offers no PLAIN of its own ----------

const char *listMechanisms(pn_transport_t *)
{
    return "PLAIN ANONYMOUS";
}

bool initServer(pn_transport_t *transport)
{
    pnx_sasl_set_desired_state(transport, SASL_POSTED_MECHANISMS);
    return true;
}

bool initClient(pn_transport_t *)
{
    return false;
}

void processInit(pn_transport_t *transport, const char *mechanism, const pn_bytes_t *received)
{
    std::string user = "anonymous";
    bool known = std::strcmp(mechanism, "ANONYMOUS") == 0;
    if (std::strcmp(mechanism, "PLAIN") == 0 && received != nullptr) {
        // PLAIN: authzid NUL authcid NUL password.
        std::string response(received->start, received->size);
        std::string::size_type first = response.find('\0');
        std::string::size_type second =
            first == std::string::npos ? first : response.find('\0', first + 1);
        if (second != std::string::npos) {
            user = response.substr(first + 1, second - first - 1);
            known = true;
        }
    }
    if (known && !refuseEveryone && user != "refused")
        pnx_sasl_set_succeeded(transport, user.c_str(), nullptr);
    else
        pnx_sasl_set_failed(transport);
    pnx_sasl_set_desired_state(transport, SASL_POSTED_OUTCOME);
}

void ignoreBytes(pn_transport_t *, const pn_bytes_t *) {}
void nothing(pn_transport_t *) {}
bool noMechanisms(pn_transport_t *, const char *)
{
    return false;
}
bool noEncryption(pn_transport_t *)
{
    return false;
}
ssize_t noSize(pn_transport_t *)
{
    return 0;
}
ssize_t noCoding(pn_transport_t *, pn_bytes_t, pn_bytes_t *)
{
    return 0;
}

const pnx_sasl_implementation saslImplementation = {
    nothing,      listMechanisms, initServer,  initClient,   nothing, processInit, ignoreBytes,
    noMechanisms, ignoreBytes,    ignoreBytes, noEncryption, noSize,  noCoding,    noCoding};

// --- the messages ---------------------------------------------------------

std::map<pn_delivery_t *, size_t> sizes;

void drop(pn_connection_t *connection)
{
    pn_transport_t *transport = pn_connection_transport(connection);
    pn_transport_close_tail(transport);
    pn_transport_close_head(transport);
}

// --- what a script sends to a receiving link ---------------------------------

struct Step {
    std::string verb; // send or abort
    std::string file;
    size_t abortAfter = 0;
    bool settled = false;
};

struct Script {
    std::string address;
    std::vector<Step> steps;
    size_t next = 0;
    pn_delivery_t *aborting = nullptr; // sent in part, to be aborted
    size_t abortLength = 0;
    Step abortStep;
    int tag = 0;
};

std::map<pn_link_t *, Script> scripts;
struct Sent {
    pn_link_t *link;
    std::string file;
};
std::map<pn_delivery_t *, Sent> sent; // each delivery a script sent, until its outcome

std::string readWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "amqp-peer: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The script for a link's source address, if --scripts has one; the
// settle mode its attach answers goes to *mode.
bool loadScript(const std::string &address, Script *script, pn_snd_settle_mode_t *mode)
{
    std::string name = address.substr(address.rfind('/') + 1);
    if (scriptFolder.empty() || name.empty() || name[0] == '.')
        return false;
    std::ifstream in(scriptFolder + "/" + name);
    if (!in)
        return false;
    script->address = address;
    bool settled = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        Step step;
        step.verb = verb;
        step.settled = settled;
        if (verb.empty() || verb[0] == '#') {
            continue;
        } else if (verb == "snd-settle-mode") {
            std::string value;
            words >> value;
            *mode = value == "settled" ? PN_SND_SETTLED
                    : value == "mixed" ? PN_SND_MIXED
                                       : PN_SND_UNSETTLED;
        } else if (verb == "settled") {
            settled = true;
        } else if (verb == "send" && (words >> step.file)) {
            script->steps.push_back(step);
        } else if (verb == "abort" && (words >> step.abortAfter >> step.file)) {
            script->steps.push_back(step);
        } else {
            std::fprintf(stderr, "amqp-peer: %s: cannot read the line '%s'\n", name.c_str(),
                         line.c_str());
            std::exit(1);
        }
    }
    return true;
}

// The next steps, as far as the credit goes; one that aborts holds the
// link until it has aborted.
void sendScripted(pn_link_t *link)
{
    auto found = scripts.find(link);
    if (found == scripts.end())
        return;
    Script &script = found->second;
    if (script.aborting != nullptr) {
        size_t pending = pn_delivery_pending(script.aborting);
        if (script.abortLength - pending <= script.abortStep.abortAfter)
            return;
        pn_delivery_abort(script.aborting);
        script.aborting = nullptr;
        std::printf("aborted %s %s\n", script.address.c_str(), script.abortStep.file.c_str());
        std::fflush(stdout);
    }
    while (script.next < script.steps.size() && pn_link_credit(link) > 0) {
        const Step &step = script.steps[script.next++];
        std::string bytes = readWhole(scriptFolder + "/" + step.file);
        std::string tag = std::to_string(++script.tag);
        pn_delivery_t *delivery = pn_delivery(link, pn_dtag(tag.data(), tag.size()));
        pn_link_send(link, bytes.data(), bytes.size());
        if (step.verb == "abort") {
            script.aborting = delivery;
            script.abortLength = bytes.size();
            script.abortStep = step;
            return;
        }
        pn_link_advance(link);
        // A settled one is the peer's no more: no outcome comes.
        if (step.settled)
            pn_delivery_settle(delivery);
        else
            sent[delivery] = Sent{link, step.file};
        std::printf("sent %s %s\n", script.address.c_str(), step.file.c_str());
        std::fflush(stdout);
    }
}

// What the client made of a delivery the script sent.
void onOutcome(pn_delivery_t *delivery)
{
    auto found = sent.find(delivery);
    if (found == sent.end() || !(pn_delivery_updated(delivery) || pn_delivery_settled(delivery)))
        return;
    uint64_t state = pn_delivery_remote_state(delivery);
    const char *outcome = state == PN_ACCEPTED   ? "accepted"
                          : state == PN_REJECTED ? "rejected"
                          : state == PN_RELEASED ? "released"
                          : state == PN_MODIFIED ? "modified"
                                                 : "settled";
    const char *address = pn_terminus_get_address(pn_link_source(found->second.link));
    std::printf("outcome %s %s %s\n", address != nullptr ? address : "", found->second.file.c_str(),
                outcome);
    std::fflush(stdout);
    sent.erase(found);
    pn_delivery_settle(delivery);
}

void onLinkOpen(pn_link_t *link)
{
    if (pn_link_state(link) & PN_LOCAL_ACTIVE)
        return;
    pn_terminus_copy(pn_link_source(link), pn_link_remote_source(link));
    pn_terminus_copy(pn_link_target(link), pn_link_remote_target(link));
    const char *address = pn_terminus_get_address(
        pn_link_is_receiver(link) ? pn_link_remote_target(link) : pn_link_remote_source(link));
    Mode mode = modeOf(address);
    if (mode.name == "unanswered")
        return;
    if (mode.name == "limit")
        pn_link_set_max_message_size(link, std::strtoull(mode.condition.c_str(), nullptr, 10));
    // A sender (the client's receiving link) answers the settle mode asked,
    // as RabbitMQ does, unless its script says otherwise.
    if (pn_link_is_sender(link)) {
        pn_snd_settle_mode_t settleMode = pn_link_remote_snd_settle_mode(link);
        Script script;
        if (address != nullptr && loadScript(address, &script, &settleMode))
            scripts[link] = script;
        pn_link_set_snd_settle_mode(link, settleMode);
    }
    pn_link_open(link);
    if (mode.name == "refuse") {
        setCondition(pn_link_condition(link), mode, "amqp:not-found");
        pn_link_close(link);
        return;
    }
    if (pn_link_is_receiver(link))
        pn_link_flow(link, 10);
}

void onDelivery(pn_delivery_t *delivery)
{
    pn_link_t *link = pn_delivery_link(delivery);
    if (!pn_link_is_receiver(link)) {
        onOutcome(delivery);
        return;
    }
    // Proton signals a delivery once per frame unless two signals come
    // together: one whose frames came apart (another session's frame
    // between them, as the standard allows) is signalled again once it
    // was read whole and answered.
    if (delivery != pn_link_current(link))
        return;
    char chunk[65536];
    for (;;) {
        ssize_t got = pn_link_recv(link, chunk, sizeof chunk);
        if (got <= 0)
            break;
        sizes[delivery] += static_cast<size_t>(got);
    }
    if (pn_delivery_partial(delivery))
        return;
    pn_link_advance(link);
    const char *address = pn_terminus_get_address(pn_link_target(link));
    std::printf("message %s %zu\n", address != nullptr ? address : "", sizes[delivery]);
    std::fflush(stdout);
    sizes.erase(delivery);
    if (pn_link_credit(link) < 5)
        pn_link_flow(link, 10);

    Mode mode = modeOf(address);
    pn_disposition_t *local = pn_delivery_local(delivery);
    pn_session_t *session = pn_link_session(link);
    pn_connection_t *connection = pn_session_connection(session);
    if (mode.name == "reject") {
        setCondition(pn_disposition_condition(local), mode, "amqp:internal-error");
        pn_delivery_update(delivery, PN_REJECTED);
        pn_delivery_settle(delivery);
    } else if (mode.name == "release") {
        pn_delivery_update(delivery, PN_RELEASED);
        pn_delivery_settle(delivery);
    } else if (mode.name == "modify") {
        pn_disposition_set_failed(local, true);
        pn_disposition_set_undeliverable(local, true);
        pn_delivery_update(delivery, PN_MODIFIED);
        pn_delivery_settle(delivery);
    } else if (mode.name == "settle") {
        pn_delivery_settle(delivery);
    } else if (mode.name == "received") {
        pn_delivery_update(delivery, PN_RECEIVED);
        pn_delivery_settle(delivery);
    } else if (mode.name == "silent") {
        // Neither a disposition nor a settlement, ever.
    } else if (mode.name == "detach") {
        setCondition(pn_link_condition(link), mode, "amqp:internal-error");
        pn_link_close(link);
    } else if (mode.name == "end") {
        setCondition(pn_session_condition(session), mode, "amqp:internal-error");
        pn_session_close(session);
    } else if (mode.name == "close") {
        setCondition(pn_connection_condition(connection), mode, "amqp:internal-error");
        pn_connection_close(connection);
    } else if (mode.name == "drop") {
        drop(connection);
    } else {
        pn_delivery_update(delivery, PN_ACCEPTED);
        pn_delivery_settle(delivery);
    }
}

bool handle(pn_event_t *event, pn_proactor_t *proactor, const char *portFile)
{
    switch (pn_event_type(event)) {
    case PN_LISTENER_OPEN: {
        char host[64];
        char port[16];
        pn_netaddr_host_port(pn_listener_addr(pn_event_listener(event)), host, sizeof host, port,
                             sizeof port);
        std::string partial = std::string(portFile) + ".partial";
        FILE *out = std::fopen(partial.c_str(), "w");
        if (out == nullptr || std::fprintf(out, "%s\n", port) < 0 || std::fclose(out) != 0 ||
            std::rename(partial.c_str(), portFile) != 0) {
            std::perror(portFile);
            std::exit(1);
        }
        std::printf("listening 127.0.0.1:%s\n", port);
        std::fflush(stdout);
        break;
    }
    case PN_LISTENER_ACCEPT: {
        pn_transport_t *transport = pn_transport();
        pn_transport_set_server(transport);
        pn_sasl_set_allow_insecure_mechs(pn_sasl(transport), true);
        pn_listener_accept2(pn_event_listener(event), pn_connection(), transport);
        break;
    }
    case PN_LISTENER_CLOSE: {
        pn_condition_t *condition = pn_listener_condition(pn_event_listener(event));
        if (pn_condition_is_set(condition)) {
            std::fprintf(stderr, "amqp-peer: %s\n", pn_condition_get_description(condition));
            std::exit(1);
        }
        break;
    }
    case PN_CONNECTION_REMOTE_OPEN: {
        pn_connection_t *connection = pn_event_connection(event);
        Mode mode = modeOf(onOpen);
        if (mode.name == "drop") {
            drop(connection);
            break;
        }
        pn_connection_set_container(connection, "brenquil-test-peer");
        pn_connection_open(connection);
        if (mode.name == "close") {
            setCondition(pn_connection_condition(connection), mode, "amqp:internal-error");
            pn_connection_close(connection);
        }
        break;
    }
    case PN_SESSION_REMOTE_OPEN:
        if (!(pn_session_state(pn_event_session(event)) & PN_LOCAL_ACTIVE))
            pn_session_open(pn_event_session(event));
        break;
    case PN_LINK_REMOTE_OPEN:
        onLinkOpen(pn_event_link(event));
        break;
    case PN_DELIVERY:
        onDelivery(pn_event_delivery(event));
        break;
    case PN_LINK_FLOW:
        sendScripted(pn_event_link(event));
        break;
    case PN_LINK_FINAL: {
        // Its deliveries go with it, the connection cut or closed.
        pn_link_t *link = pn_event_link(event);
        scripts.erase(link);
        for (auto at = sent.begin(); at != sent.end();)
            at = at->second.link == link ? sent.erase(at) : std::next(at);
        break;
    }
    case PN_LINK_REMOTE_CLOSE:
        if (!(pn_link_state(pn_event_link(event)) & PN_LOCAL_CLOSED))
            pn_link_close(pn_event_link(event));
        break;
    case PN_SESSION_REMOTE_CLOSE:
        if (answerEnds && !(pn_session_state(pn_event_session(event)) & PN_LOCAL_CLOSED))
            pn_session_close(pn_event_session(event));
        break;
    case PN_CONNECTION_REMOTE_CLOSE:
        if (!(pn_connection_state(pn_event_connection(event)) & PN_LOCAL_CLOSED))
            pn_connection_close(pn_event_connection(event));
        break;
    case PN_PROACTOR_TIMEOUT:
        std::fprintf(stderr, "amqp-peer: lifetime over\n");
        (void)proactor;
        return false;
    default:
        break;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long lifetime = 600;
    const char *portFile = nullptr;
    bool usable = true;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--refuse-sasl") == 0)
            refuseEveryone = true;
        else if (std::strcmp(argv[i], "--silent-end") == 0)
            answerEnds = false;
        else if (std::strcmp(argv[i], "--on-open") == 0 && i + 1 < argc)
            onOpen = argv[++i];
        else if (std::strcmp(argv[i], "--lifetime") == 0 && i + 1 < argc)
            lifetime = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--scripts") == 0 && i + 1 < argc)
            scriptFolder = argv[++i];
        else if (portFile == nullptr && argv[i][0] != '-')
            portFile = argv[i];
        else
            usable = false;
    }
    if (!usable || portFile == nullptr || lifetime <= 0) {
        std::fprintf(stderr,
                     "usage: %s [--refuse-sasl] [--silent-end] [--on-open close[:CONDITION] | "
                     "drop] [--lifetime SECONDS] [--scripts DIR] PORT_FILE\n",
                     argv[0]);
        return 2;
    }
    pnx_sasl_set_default_implementation(&saslImplementation);
    pn_proactor_t *proactor = pn_proactor();
    pn_proactor_listen(proactor, pn_listener(), "127.0.0.1:0", 16);
    pn_proactor_set_timeout(proactor, lifetime * 1000);
    for (bool running = true; running;) {
        pn_event_batch_t *batch = pn_proactor_wait(proactor);
        while (pn_event_t *event = pn_event_batch_next(batch)) {
            running = handle(event, proactor, portFile) && running;
            // A delivery to abort goes once enough of it went out, which
            // any event of its connection may show.
            for (auto &entry : scripts)
                if (entry.second.aborting != nullptr)
                    sendScripted(entry.first);
        }
        pn_proactor_done(proactor, batch);
    }
    return 0;
}
