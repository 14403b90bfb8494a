/*
 * Sets up queue manager definitions and payload files in a test's scratch folder, then runs the
 * brenquil binary against them. A definition has to be written before the run that names it, since
 * the two share only the folder, passed through BRENQUIL_QM_ROOT. The captured output can then be
 * searched for a call's reason code.
 */
#include "broker_run.h"

#include <stdexcept>
#include <sys/stat.h>

void DefinitionRoot::define(const std::string &name, const std::vector<std::string> &lines)
{
    std::string folder = scratch_.file(name);
    // A folder that already exists is accepted, so a name can be defined again and its file
    // rewritten.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + folder);
    std::string text = "name=" + name + "\ntype=amqp\n";
    for (const std::string &line : lines)
        text += line + "\n";
    std::string file = folder + "/qmgr.conf";
    writeFile(file, text);
    chmod(file.c_str(), 0600);
}

std::string DefinitionRoot::secretFile(const std::string &name, const std::string &secret, int mode)
{
    std::string file = scratch_.file(name);
    writeFile(file, secret);
    chmod(file.c_str(), static_cast<mode_t>(mode));
    return file;
}

std::string DefinitionRoot::dataFile(const std::string &name, size_t size)
{
    std::string bytes(size, '\0');
    // Seeding from the size makes the bytes repeatable: equal sizes give equal files. The xorshift
    // steps below would stay at zero if the state ever were zero.
    uint32_t state = 2463534242u ^ static_cast<uint32_t>(size);
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    std::string file = scratch_.file(name);
    writeFile(file, bytes);
    return file;
}

ProcessResult runBrenquil(const DefinitionRoot &root, const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnv)
{
    std::vector<std::string> argv = {"brenquil"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"BRENQUIL_QM_ROOT=" + root.path()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runProcess(BRENQUIL_BINARY, argv, env);
}

long reasonOf(const std::string &output, const std::string &call)
{
    std::string marker =
        call == "MQCONN" ? "MQCONN ended with cc " : call + " ended with reason code ";
    size_t at = output.find(marker);
    if (at == std::string::npos)
        return -1;
    at += marker.size();
    if (call == "MQCONN") {
        // From "2 rc 2035" the match is at offset 1, and skipping its 4 characters lands on 2035.
        at = output.find(" rc ", at);
        if (at == std::string::npos)
            return -1;
        at += 4;
    }
    // Parsing stops at the first character after the digits.
    return std::stol(output.substr(at));
}
