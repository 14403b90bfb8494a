// The stores' attribute files, qmgr.conf and queue.conf: one "key=value"
// line per setting, at most 64 KiB.
//
//   name=NAME      the manager's or queue's name; a folder whose file
//                  records another name is damaged, never the one it names
//   type=KIND      qmgr.conf only: the kind of manager (registry/kind.h),
//                  the first of the kinds when there is no type line
//   ...            the keys of that kind, or of a queue (layout.h)
//
// One reader serves every file, with the rule its kind asks for:
// - strict (broker definitions): every line is key=value with a key of the
//   kind's list, each key at most once, and no carriage return; anything
//   else is damage, so a misspelt ca= never falls back to the system's
//   trust without a word;
// - lenient (local managers and queues, as every earlier store wrote
//   them): the first line of a key counts, and other lines are passed
//   over, so that stores of every earlier version stay readable.
#ifndef BRENQUIL_STORE_SETTINGS_H
#define BRENQUIL_STORE_SETTINGS_H

#include "mqirules/provider.h"

#include <string>
#include <vector>

namespace store {

struct Setting {
    std::string key;
    std::string value;
};

// In the order of the file.
struct Settings {
    std::vector<Setting> lines;

    // Null when the key is not set.
    const std::string *find(const std::string &key) const;
    // The view a provider is handed; valid while this lives unchanged.
    std::vector<BrenquilSetting> view() const;
};

enum class KeyRule { STRICT, LENIENT };

// keys: the keys the file may hold, ending with a null.  *problem says
// what is wrong (a key and a line number, never a value).
bool parseSettings(const std::string &content, const char *const *keys, KeyRule rule,
                   Settings *settings, std::string *problem);
std::string formatSettings(const Settings &settings);

// The value of the first type= line (without a carriage return at its
// end), or "" when there is none.
std::string settingsType(const std::string &content);

// A value as a problem shows it, whole: quoted, with control characters
// escaped and a trailing blank named, wherever it would not read plainly.
std::string shownValue(const std::string &value);

// A key's value checked against what it may be; false with *problem
// ("max-depth=-1 is not a number from 0 to 999999999", "it has no put=
// line").  An optional key that is missing leaves *value as it was.
bool nameSetting(const Settings &settings, const char *key, std::string *name,
                 std::string *problem);
bool numberSetting(const Settings &settings, const char *key, long long low, long long high,
                   long long *value, std::string *problem, bool required = true);
// One of two words: *value is whether it is the first.
bool choiceSetting(const Settings &settings, const char *key, const char *first, const char *second,
                   bool *value, std::string *problem, bool required = true);

} // namespace store

#endif
