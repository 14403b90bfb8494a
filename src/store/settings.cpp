/*
 * Turns the key=value text of an attribute file into an ordered list of settings and back, and
 * checks single values as they are taken out. parseSettings hands over its result only once the
 * whole text has passed; nameSetting, numberSetting and choiceSetting then look a key up in that
 * result and convert its value. They report failure as false with text in *problem, where a
 * rejected value is shown through shownValue. settingsType needs neither a key list nor a rule, so
 * it can run on the raw text before parseSettings.
 */
#include "store/settings.h"

#include "mqirules/names.h"
#include "util/number.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace store {

namespace {

// The walk stops only at the null entry, so a list without one would be read past its end.
bool isKnown(const char *const *keys, const std::string &key)
{
    for (const char *const *known = keys; *known != nullptr; known++) {
        if (key == *known)
            return true;
    }
    return false;
}

// The parameter is unsigned on purpose: where char is signed, a UTF-8 byte such as 0xC3 would be
// negative and so count as below 0x20.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

} // namespace

// The first line of a key wins. The pointer leads into lines, so adding or removing settings may
// leave it dangling.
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
    // The entries are C strings, which end at a NUL. parseSettings refuses a known key's line that
    // holds one, as a control character, so no parsed value is cut short.
    view.reserve(lines.size());
    for (const Setting &line : lines)
        view.push_back({line.key.c_str(), line.value.c_str()});
    return view;
}

bool parseSettings(const std::string &content, const char *const *keys, KeyRule rule,
                   Settings *settings, std::string *problem)
{
    // Lines collect here first, so a failed parse leaves the caller's *settings as it was. Empty
    // content succeeds with no settings; whether a key is required is checked later, by
    // nameSetting and the like.
    Settings parsed;
    bool strict = rule == KeyRule::STRICT;
    size_t number = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // Without a final newline this goes one past the size and ends the loop: in "a=1\nb=2" (7
        // bytes) start goes 0, 4, 8.
        start = end + 1;
        // Blank lines count too, so the number matches what an editor shows.
        number++;
        std::string where = "line " + std::to_string(number);
        if (line.empty())
            continue;
        // Either rule: no file this store writes has them, and a value
        // read past one would be taken for another.
        if (line.back() == '\r') {
            *problem = where + " ends in a carriage return (the file has CRLF line ends)";
            return false;
        }
        // Only the first equals sign splits: "a=b=c" is key a with value "b=c". A line that begins
        // with one has no key.
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            if (!strict)
                continue;
            *problem = where + " is not key=value";
            return false;
        }
        std::string key = line.substr(0, equals);
        bool known = isKnown(keys, key);
        // Under the strict rule this must come before the unknown-key check, whose problem prints
        // the key as it stands. Under the lenient rule a line with an unknown key may hold
        // anything, since it is skipped below.
        if ((known || strict) &&
            std::any_of(line.begin(), line.end(), [](char c) { return isControl(c); })) {
            // A definition's values are not shown: one may be a secret.
            *problem = where + " holds a control character" +
                       (strict ? std::string() : ": " + shownValue(line));
            return false;
        }
        if (!known) {
            if (!strict)
                continue;
            *problem = "unknown key " + key;
            *problem += " on " + where;
            return false;
        }
        // Looks in parsed, not in *settings, so only this text's own lines count as duplicates.
        // Leniently, "a=1" followed by "a=2" keeps 1.
        if (parsed.find(key) != nullptr) {
            if (!strict)
                continue;
            *problem = "key " + key + " is given twice";
            return false;
        }
        // Nothing is trimmed: "a= 1" keeps the blank in its value, and "a=" gives an empty one.
        parsed.lines.push_back({key, line.substr(equals + 1)});
    }
    *settings = parsed;
    return true;
}

// Nothing is escaped, so a value with a newline in it would read back as two lines.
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
        // Matches at a line's start only, so "subtype=" is passed over. A line shorter than five
        // characters simply compares unequal.
        if (content.compare(start, 5, "type=") == 0) {
            // A CRLF file is told apart by its kind's own rule, not here.
            if (end > start + 5 && content[end - 1] == '\r')
                end--;
            return content.substr(start + 5, end - start - 5);
        }
        start = end + 1;
    }
    return "";
}

std::string shownValue(const std::string &value)
{
    // The test for empty comes first because front() and back() need a character. A backslash
    // alone does not call for quotes, but it is doubled once something else does.
    bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
                 value.find('"') == std::string::npos &&
                 std::none_of(value.begin(), value.end(), [](char c) { return isControl(c); });
    if (plain)
        return value;
    std::string shown = "\"";
    for (unsigned char c : value) {
        char escaped[8];
        if (c == '"' || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (isControl(c)) {
            // A control byte takes four characters, a tab being \x09, so the buffer has room to
            // spare.
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    shown += "\"";
    if (!value.empty() && value.back() == ' ')
        shown += " (with a trailing blank)";
    return shown;
}

namespace {

// The line of a required key that is missing, or null.
const std::string *requiredValue(const Settings &settings, const char *key, bool required,
                                 std::string *problem)
{
    // Null has two meanings: a required key is missing and *problem is set, or an optional one is
    // missing and *problem is untouched. Callers tell them apart by required.
    const std::string *value = settings.find(key);
    if (value == nullptr && required)
        *problem = std::string("it has no ") + key + "= line";
    return value;
}

} // namespace

bool nameSetting(const Settings &settings, const char *key, std::string *name, std::string *problem)
{
    const std::string *value = requiredValue(settings, key, true, problem);
    if (value == nullptr)
        return false;
    if (!mqirules::isValidName(*value)) {
        *problem = std::string(key) + "=" + shownValue(*value) +
                   " is not a name of 1 to 48 of A-Z a-z 0-9 . / _ %";
        return false;
    }
    *name = *value;
    return true;
}

bool numberSetting(const Settings &settings, const char *key, long long low, long long high,
                   long long *value, std::string *problem, bool required)
{
    const std::string *text = requiredValue(settings, key, required, problem);
    // A missing optional key is a success, so the caller must have put its default in *value
    // beforehand.
    if (text == nullptr)
        return !required;
    if (!util::parseNumber(*text, low, high, value)) {
        *problem = std::string(key) + "=" + shownValue(*text) + " is not a number from " +
                   std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    return true;
}

bool choiceSetting(const Settings &settings, const char *key, const char *first, const char *second,
                   bool *value, std::string *problem, bool required)
{
    const std::string *text = requiredValue(settings, key, required, problem);
    if (text == nullptr)
        return !required;
    // The words must match exactly, case included: with "yes" and "no" as the choices, "no" gives
    // false and "Yes" is a problem.
    if (*text != first && *text != second) {
        *problem =
            std::string(key) + "=" + shownValue(*text) + " is neither " + first + " nor " + second;
        return false;
    }
    *value = *text == first;
    return true;
}

} // namespace store
