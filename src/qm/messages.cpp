// Commands on messages: browse, get, clear.
#include "encodings.h"
#include "qm.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using localqm::Status;

namespace qm {

int runBrowse(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"data"}, {"json"}, 2, 0, &parsed, &status))
        return status;
    bool json = false;
    bool dataGiven = false;
    DataShown shown = DataShown::HEX;
    for (const auto &option : parsed.options) {
        if (option.first == "json") {
            json = true;
            continue;
        }
        dataGiven = true;
        if (option.second == "none") {
            shown = DataShown::NONE;
        } else if (option.second == "text") {
            shown = DataShown::TEXT;
        } else if (option.second == "hex") {
            shown = DataShown::HEX;
        } else if (option.second == "base64") {
            shown = DataShown::BASE64;
        } else {
            return usageError(self, "--data takes none, text, hex or base64");
        }
    }
    if (json && !dataGiven)
        shown = DataShown::NONE;

    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    std::vector<std::string> names;
    std::vector<std::string> strays;
    Status listed = localqm::listMessages(queue, &names, &strays);
    if (listed != Status::OK)
        return failure("cannot list messages: " + std::string(localqm::statusText(listed)));
    int result = 0;
    for (const std::string &stray : strays) {
        result = failure("message " + stray + " on queue " + config.name +
                         " cannot be read: not a message name");
    }
    size_t number = 0;
    for (const std::string &name : names) {
        MQMD md;
        std::string data;
        std::string problem;
        Status read = localqm::readMessage(queue, name, &md, &data, &problem);
        if (read == Status::NOT_FOUND)
            continue; // taken by a get meanwhile
        number++;
        if (read != Status::OK) {
            fflush(stdout);
            std::string message = "message " + name;
            message += " on queue " + config.name;
            message += " cannot be read: " + problem;
            result = failure(message);
            continue;
        }
        if (json) {
            printMessageJson(md, data, shown);
        } else {
            printMessageText(number, name, md, data, shown);
        }
    }
    std::vector<std::string> damaged;
    localqm::listDamaged(queue, &damaged);
    for (const std::string &name : damaged) {
        result = failure("message " + name + " on queue " + config.name +
                         " was moved aside as damaged (clear removes it)");
    }
    return result;
}

Status writeOutput(const std::string &output, const std::string &data)
{
    bool toStdout = output == "-";
    int fd = toStdout ? STDOUT_FILENO
                      : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return localqm::statusFromErrno(errno);
    Status status = Status::OK;
    for (size_t done = 0; done < data.size() && status == Status::OK;) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno != EINTR) {
            status = localqm::statusFromErrno(errno);
        } else if (written > 0) {
            done += static_cast<size_t>(written);
        }
    }
    // The message is removed only when its data is safely elsewhere.
    if (status == Status::OK && !toStdout && fsync(fd) != 0)
        status = localqm::statusFromErrno(errno);
    if (!toStdout && close(fd) != 0 && status == Status::OK)
        status = localqm::statusFromErrno(errno);
    return status;
}

int runGet(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"output"}, {}, 2, 0, &parsed, &status))
        return status;
    std::string output;
    for (const auto &option : parsed.options)
        output = option.second;
    if (output.empty())
        return usageError(self, "--output FILE is required");
    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;

    std::string problem;
    size_t length = 0;
    Status taken = localqm::takeFirstMessage(
        queue,
        [&](const MQMD &, const std::string &data) {
            length = data.size();
            Status written = writeOutput(output, data);
            if (written != Status::OK)
                problem = "cannot write " + output + ": " + localqm::statusText(written);
            return written;
        },
        [&](const std::string &name, const std::string &why) {
            fprintf(stderr,
                    "brenquil-qm: message %s on queue %s is damaged (%s): moved aside, taking "
                    "the next\n",
                    name.c_str(), config.name.c_str(), why.c_str());
        });
    if (taken == Status::EMPTY)
        return failure("queue " + config.name + " on " + parsed.names[0] + " is empty");
    if (taken != Status::OK)
        return failure(problem.empty() ? std::string(localqm::statusText(taken)) : problem);
    if (output != "-")
        printf("%zu bytes written to %s\n", length, output.c_str());
    return 0;
}

int runClear(const Command &self, const std::vector<std::string> &args)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueueArguments(self, args, &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    long long removed = 0;
    long long damaged = 0;
    Status cleared = localqm::clearQueue(queue, &removed, &damaged);
    if (cleared != Status::OK)
        return failure("cannot clear queue " + config.name + ": " + localqm::statusText(cleared));
    printf("%lld messages removed from queue %s.\n", removed, config.name.c_str());
    return 0;
}

} // namespace qm
