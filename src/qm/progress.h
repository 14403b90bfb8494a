// The progress of a put of many files, for a person at a terminal: the
// messages and bytes so far on one line of standard error, rewritten in
// place.  Nothing at all when standard error is no terminal.
#ifndef BRENQUIL_QM_PROGRESS_H
#define BRENQUIL_QM_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

class Progress {
  public:
    // shown: asked for, and standard error is a terminal.
    Progress(bool shown, size_t total);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void put(uint64_t bytes);
    // A line of its own on standard error (a refusal), with the progress
    // line out of its way.
    void say(const std::string &line);
    // Leaves the last count on its line.
    void finish();

  private:
    void draw(bool now);

    bool shown_;
    size_t total_;
    size_t messages_ = 0;
    uint64_t bytes_ = 0;
    size_t drawnWidth_ = 0;
    long long drawnAt_ = 0;
};

} // namespace qm

#endif
