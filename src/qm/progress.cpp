/*
 * Keeps running counts on one line of standard error by returning to its start and overprinting.
 * Counts are shown only through draw(), which holds the time limit and remembers the width last
 * drawn. say() and finish() force a draw past that limit.
 */
#include "qm/progress.h"

#include "util/clock.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace qm {

namespace {

// A terminal is redrawn at most this often: a put of many small files
// would spend more on the terminal than on the messages.
const long long REDRAW_MS = 100;

std::string amountOf(uint64_t bytes)
{
    // The largest uint64_t gives "17592186044416.0 MiB", 20 characters, so 32 hold any result;
    // 1536 gives "1.5 KiB".
    char text[32];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < (uint64_t{1} << 20)) {
        snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

} // namespace

Progress::Progress(bool shown, size_t total)
    : shown_(shown && isatty(STDERR_FILENO) == 1), total_(total)
{
}

void Progress::draw(bool now)
{
    long long at = util::nowMs();
    if (!shown_ || (!now && at - drawnAt_ < REDRAW_MS))
        return;
    drawnAt_ = at;
    std::string line = "put " + std::to_string(messages_) + " of " + std::to_string(total_) +
                       (total_ == 1 ? " message, " : " messages, ") + amountOf(bytes_);
    // Taken before padding, so that the next draw blanks only real text.
    size_t width = line.size();
    // Blanks over what a longer line left.
    if (width < drawnWidth_)
        line += std::string(drawnWidth_ - width, ' ');
    drawnWidth_ = width;
    fprintf(stderr, "\r%s", line.c_str());
    fflush(stderr);
}

void Progress::put(uint64_t bytes)
{
    messages_++;
    bytes_ += bytes;
    // The last message is drawn even within REDRAW_MS of the one before.
    draw(messages_ == total_);
}

void Progress::say(const std::string &line)
{
    if (shown_ && drawnWidth_ > 0)
        fprintf(stderr, "\r%s\r", std::string(drawnWidth_, ' ').c_str());
    fprintf(stderr, "%s\n", line.c_str());
    // The cursor is now on a fresh line, with nothing to blank.
    drawnWidth_ = 0;
    draw(true);
}

void Progress::finish()
{
    if (!shown_)
        return;
    draw(true);
    fprintf(stderr, "\n");
    // Makes a second call, such as the destructor's, do nothing.
    shown_ = false;
}

} // namespace qm
