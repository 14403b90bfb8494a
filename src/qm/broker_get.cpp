// get from a queue of a broker definition: the plugin takes the messages
// (amqp/qm_interface.h), and this side writes them, into the output or a
// drain's folder, and says what it took.
#include "qm/broker_commands.h"
#include "qm/broker_plugin.h"
#include "qm/drain.h"
#include "qm/encodings.h"
#include "qm/output.h"
#include "qm/properties.h"
#include "qm/qm.h"
#include "qm/stop_signals.h"

#include "mqirules/failure.h"
#include "mqirules/properties.h"
#include "util/utf8.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qm {

namespace {

std::string textOf(const BrenquilBytes &bytes)
{
    return bytes.length > 0 ? std::string(bytes.bytes, bytes.length) : std::string();
}

// The properties and content type a message came with.
mqirules::MessageExtras extrasOf(const BrenquilGotMessage &got)
{
    mqirules::MessageExtras extras;
    extras.contentType = textOf(got.contentType);
    for (size_t i = 0; i < got.propertyCount; i++) {
        const BrenquilGotProperty &given = got.properties[i];
        mqirules::Property property;
        property.name = textOf(given.name);
        property.type = static_cast<mqirules::PropertyType>(given.type);
        property.text = textOf(given.text);
        property.integer = given.integer;
        property.boolean = given.boolean != 0;
        property.tag = textOf(given.tag);
        extras.properties.push_back(property);
    }
    return extras;
}

// What the descriptor could not hold, as members of get's JSON line (each
// as ,"Name":value).
std::string beyondDescriptorJson(const BrenquilGotMessage &got)
{
    std::string members;
    auto add = [&members](const char *name, const BrenquilBytes &bytes) {
        std::string value = textOf(bytes);
        if (value.empty())
            return;
        members +=
            std::string(",\"") + name + "\":" +
            (util::isValidUtf8(value)
                 ? jsonText(value)
                 : jsonString(reinterpret_cast<const unsigned char *>(value.data()), value.size()));
    };
    add("AmqpMessageId", got.messageId);
    add("AmqpCorrelationId", got.correlationId);
    add("AmqpCharset", got.charset);
    return members + extrasJson(extrasOf(got), textOf(got.subject));
}

void say(BrenquilFailure *why, int error, const std::string &problem)
{
    mqirules::toFailure(outputFailure(error, problem), why);
}

// The sink the plugin writes into: the output, or with a folder the drain.
struct Writing {
    std::string path; // the output's
    Drain *drain = nullptr;
    Output output;
    std::string written; // the file of the last message committed
    std::string queue;
    std::string manager;
    // What get says of each message taken.
    const std::function<void(const BrenquilGotMessage &got, const std::string &file)> *said;

    int open(BrenquilFailure *why)
    {
        std::string problem;
        if (drain != nullptr) {
            if (drain->isOpen() || drain->begin(&problem))
                return 0;
            say(why, drain->error(), problem);
            return -1;
        }
        if (output.isOpen() || output.open(path, &problem))
            return 0;
        say(why, output.error(), "cannot write " + path + ": " + problem);
        return -1;
    }
    int append(const char *bytes, size_t size, BrenquilFailure *why)
    {
        std::string problem;
        if (drain != nullptr) {
            if (drain->append(bytes, size, &problem))
                return 0;
            say(why, drain->error(), problem);
            return -1;
        }
        if (output.append(bytes, size, &problem))
            return 0;
        say(why, output.error(), "cannot write " + path + ": " + problem);
        return -1;
    }
    int commit(const BrenquilGotMessage &got, BrenquilFailure *why)
    {
        std::string problem;
        if (drain != nullptr) {
            if (drain->finish(got.md, extrasOf(got), beyondDescriptorJson(got), &written, &problem))
                return 0;
            say(why, drain->error(), problem);
            return -1;
        }
        written = path;
        if (output.commit(&problem))
            return 0;
        say(why, output.error(), "cannot write " + path + ": " + problem);
        return -1;
    }
    void abandon()
    {
        if (drain != nullptr)
            drain->abandon();
        output.abandon();
    }
};

Writing &writingOf(void *context)
{
    return *static_cast<Writing *>(context);
}

void warn(const std::string &warning)
{
    fprintf(stderr, "brenquil-qm: warning: %s\n", warning.c_str());
}

BrenquilGetSink sinkOf(Writing &writing, const std::string &name)
{
    BrenquilGetSink sink{};
    sink.context = &writing;
    sink.name = name.c_str();
    sink.open = [](void *context, BrenquilFailure *why) { return writingOf(context).open(why); };
    sink.append = [](void *context, const char *bytes, size_t size, BrenquilFailure *why) {
        return writingOf(context).append(bytes, size, why);
    };
    sink.commit = [](void *context, const BrenquilGotMessage *got, BrenquilFailure *why) {
        return writingOf(context).commit(*got, why);
    };
    sink.abandon = [](void *context) { writingOf(context).abandon(); };
    sink.writesInPlace = [](void *context) {
        return writingOf(context).output.writesInPlace() ? 1 : 0;
    };
    sink.taken = [](void *context, const BrenquilGotMessage *got) {
        Writing &writing = writingOf(context);
        (*writing.said)(*got, writing.written);
    };
    sink.rejected = [](void *context, const char *why, size_t length) {
        const Writing &writing = writingOf(context);
        fprintf(stderr,
                "brenquil-qm: a message on %s on %s cannot be decoded (%s): rejected, taking the "
                "next\n",
                writing.queue.c_str(), writing.manager.c_str(), std::string(why, length).c_str());
    };
    sink.warned = [](void * /*context*/, const char *warning, size_t length) {
        warn(std::string(warning, length));
    };
    sink.stopAsked = [](void * /*context*/) { return stopAsked() ? 1 : 0; };
    return sink;
}

} // namespace

int runBrokerGet(Invocation &invocation)
{
    amqp::Definition definition;
    int status = 0;
    if (!loadBrokerDefinition(invocation.manager, &definition, &status))
        return status;
    const std::string &queue = invocation.operands[1];
    BrenquilGetRequest request{};
    request.queue = queue.c_str();
    request.waitMs = invocation.milliseconds(OptionName::WAIT, 0);
    request.reject = invocation.has(OptionName::REJECT) ? 1 : 0;
    request.stopLookMs = STOP_LOOK_MS;
    bool follow = false;
    if (!parseFollowing(invocation, &follow, &request.count, &status))
        return status;
    request.follow = follow ? 1 : 0;
    bool quiet = invocation.has(OptionName::QUIET);
    std::string folder = invocation.text(OptionName::OUTPUT_DIR);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    request.drain = folder.empty() ? 0 : 1;
    bool json = invocation.has(OptionName::JSON);
    Drain drain(folder, invocation.text(OptionName::FILE_NAME_PROPERTY));
    std::function<void(const BrenquilGotMessage &, const std::string &)> said =
        [&](const BrenquilGotMessage &got, const std::string &file) {
            for (size_t i = 0; i < got.warningCount; i++)
                warn(textOf(got.warnings[i]));
            if (json) {
                printDescriptorJson(
                    file == "-" ? stderr : stdout, got.md, static_cast<size_t>(got.length),
                    (folder.empty() ? "" : "," + fileJson(file) + drain.fallbackJson()) +
                        beyondDescriptorJson(got));
            } else if (file != "-" && !quiet) {
                printf("%llu bytes written to %s\n", static_cast<unsigned long long>(got.length),
                       file.c_str());
            }
            fflush(stdout);
        };
    std::string what = "get from " + queue + " on " + definition.name;

    const BrenquilBrokerCommands *commands = nullptr;
    util::Status loaded = brokerCommands(&commands);
    if (loaded != util::Status::OK)
        return failure(what, loaded);
    std::string unwritable;
    if (!folder.empty() && !drain.open(&unwritable))
        return failure(what, util::Status(util::Status::IO_ERROR, unwritable));
    Writing writing;
    writing.path = invocation.text(OptionName::OUTPUT);
    writing.drain = folder.empty() ? nullptr : &drain;
    writing.queue = queue;
    writing.manager = definition.name;
    writing.said = &said;
    std::string name = writing.path == "-" ? "standard output" : writing.path;
    BrenquilGetSink sink = sinkOf(writing, name);
    std::vector<BrenquilSetting> settings = invocation.manager.settings.view();
    long long delivered = 0;
    BrenquilFailure why{};
    MQLONG reason = MQRC_NONE;
    int received =
        commands->get(settings.data(), settings.size(), &request, &sink, &delivered, &why, &reason);
    switch (received) {
    case BRENQUIL_GET_DELIVERED:
        return folder.empty() ? 0 : stopped(delivered);
    case BRENQUIL_GET_EMPTY:
        if (follow)
            return stopped(0);
        return emptyQueue(queue, definition.name, request.waitMs);
    default:
        return failure(what, mqirules::fromFailure(why, reason));
    }
}

} // namespace qm
