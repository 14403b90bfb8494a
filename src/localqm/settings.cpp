/*
 * Turns the text of an attribute file into an ordered list of keys and values, and such a list
 * back into text. A reader can first ask settingsType which kind of manager the text describes,
 * since that needs no key list, and then call parseSettings with that kind's keys and rule.
 * Settings::find and view work on the parsed list without changing it.
 */
#include "localqm/settings.h"

#include <cstring>

namespace localqm {

namespace {

bool isKnown(const char *const *keys, const std::string &key)
{
    for (const char *const *known = keys; *known != nullptr; known++) {
        if (key == *known)
            return true;
    }
    return false;
}

} // namespace

const std::string *Settings::find(const std::string &key) const
{
    for (const Setting &line : lines) {
        if (line.key == key)
            return &line.value;
    }
    return nullptr;
}

std::vector<BrenquilSetting> Settings::view() const
{
    std::vector<BrenquilSetting> view;
    view.reserve(lines.size());
    for (const Setting &line : lines)
        view.push_back({line.key.c_str(), line.value.c_str()});
    return view;
}

bool parseSettings(const std::string &content, const char *const *keys, KeyRule rule,
                   Settings *settings, std::string *problem)
{
    // Gathered aside and handed over at the end, so a refused file leaves the caller's settings as
    // they were.
    Settings parsed;
    bool strict = rule == KeyRule::STRICT;
    size_t number = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        number++;
        std::string where = "line " + std::to_string(number);
        // Blank lines pass under both rules but still count, so the line numbers in *problem match
        // the file.
        if (line.empty())
            continue;
        if (strict && line.back() == '\r') {
            *problem = where + " ends in a carriage return (the file has CRLF line ends)";
            return false;
        }
        // The first equals sign splits the line, so "a=b=c" has the key a and the value b=c; "=b"
        // has no key and is not a setting.
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            if (!strict)
                continue;
            *problem = where + " is not key=value";
            return false;
        }
        std::string key = line.substr(0, equals);
        if (!isKnown(keys, key)) {
            if (!strict)
                continue;
            *problem = "unknown key " + key;
            *problem += " on " + where;
            return false;
        }
        if (parsed.find(key) != nullptr) {
            if (!strict)
                continue;
            *problem = "key " + key + " is given twice";
            return false;
        }
        parsed.lines.push_back({key, line.substr(equals + 1)});
    }
    *settings = parsed;
    return true;
}

std::string formatSettings(const Settings &settings)
{
    std::string text;
    for (const Setting &line : settings.lines)
        text += line.key + "=" + line.value + "\n";
    return text;
}

std::string settingsType(const std::string &content)
{
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        // For "type=abc" ended by CR LF, the line ends at 9, the carriage return moves that back
        // to 8, and 3 characters from 5 give abc.
        if (content.compare(start, 5, "type=") == 0) {
            // A CRLF file is told apart by its kind's own rule, not here.
            if (end > start + 5 && content[end - 1] == '\r')
                end--;
            return content.substr(start + 5, end - start - 5);
        }
        start = end + 1;
    }
    return "local";
}

} // namespace localqm
