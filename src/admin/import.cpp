#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "admin.h"
#include "relay/batch.h"
#include "app/handles.h"
#include "relay/messages.h"

namespace {

// One fsync per this many stored events: the relay's own batch size.
constexpr size_t kEventsPerCommit = 1000;

struct Counts {
    uint64_t read = 0, stored = 0, duplicate = 0, invalid = 0, refused = 0;
};

std::string summary(const Counts &c) {
    return "read " + std::to_string(c.read) + ", stored " + std::to_string(c.stored) + ", duplicate " +
           std::to_string(c.duplicate) + ", invalid " + std::to_string(c.invalid) + ", refused " +
           std::to_string(c.refused);
}

enum class Outcome { Stored, Duplicate, Invalid, Refused, StoreFailed };

struct LineResult {
    Outcome outcome;
    std::string reason; // for Invalid, Refused and StoreFailed
};

bool starts_with(const std::string &text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

LineResult evaluate_line(const char *line, size_t length) {
    // One JSON value per line, nothing after it: a line holding two events is a damaged file.
    const char *end = nullptr;
    JsonPtr event(std::strlen(line) == length ? cJSON_ParseWithOpts(line, &end, 1) : nullptr);
    if (!event) return {Outcome::Invalid, "invalid: not JSON"};
    if (!cJSON_IsObject(event.get())) return {Outcome::Invalid, "invalid: not an event object"};
    EventVerdict verdict = evaluate_event(event.get());
    if (verdict.result == 0) {
        if (verdict.ephemeral) return {Outcome::Refused, "not stored: ephemeral kind"};
        return {verdict.stored_new ? Outcome::Stored : Outcome::Duplicate, {}};
    }
    // The cause carries NIP-01's OK prefixes, which say what kind of refusal it is; it also tells
    // a bad id or signature apart from a store failure, which the OK text does not.
    const std::string &cause = verdict.cause;
    if (cause == "invalid: id") return {Outcome::Invalid, "invalid: bad id"};
    if (cause == "invalid: signature") return {Outcome::Invalid, "invalid: bad signature"};
    if (starts_with(cause, "duplicate:")) return {Outcome::Duplicate, {}};
    if (starts_with(cause, "invalid:")) return {Outcome::Invalid, cause};
    if (starts_with(cause, "error:")) return {Outcome::StoreFailed, cause};
    return {Outcome::Refused, cause};
}

// Lines of any length from a stream, without their line ending, in one reused buffer.
class LineReader {
public:
    explicit LineReader(std::FILE *input) : input_(input) {}
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    /** The next line, NUL-terminated in place (it may hold NULs of its own, which length counts);
     *  false at the end of the input or when reading fails (then the stream's error flag is set). */
    bool next(const char *&line, size_t &length) {
        ssize_t got = getline(&buffer_, &capacity_, input_);
        if (got < 0) return false;
        auto size = static_cast<size_t>(got);
        while (size > 0 && (buffer_[size - 1] == '\n' || buffer_[size - 1] == '\r')) size--;
        buffer_[size] = '\0';
        line = buffer_;
        length = size;
        return true;
    }

private:
    std::FILE *input_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;
};

// The progress line lives on a terminal's last line; anything else written to standard error
// clears it first.
class Progress {
public:
    Progress() : enabled_(isatty(STDERR_FILENO) == 1), last_(std::chrono::steady_clock::now()) {}

    void tick(const Counts &counts) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(1)) return;
        last_ = now;
        std::fprintf(stderr, "\r\033[K%s", summary(counts).c_str());
        std::fflush(stderr);
        showing_ = true;
    }

    void clear() {
        if (!showing_) return;
        std::fputs("\r\033[K", stderr);
        showing_ = false;
    }

private:
    bool enabled_;
    bool showing_ = false;
    std::chrono::steady_clock::time_point last_;
};

} // namespace

int run_import(std::FILE *input, const std::string &name) {
    g_group_commit = true;
    Counts counts;
    Progress progress;
    size_t in_batch = 0; // stored events the open batch holds
    uint64_t line_number = 0;
    bool failed = false;

    auto report = [&](const std::string &message) {
        progress.clear();
        std::fprintf(stderr, "%s:%llu: %s\n", name.c_str(), static_cast<unsigned long long>(line_number),
                     message.c_str());
    };
    auto commit = [&]() {
        if (batch_commit() == 0) {
            in_batch = 0;
            return true;
        }
        progress.clear();
        // The rollback that follows a failed commit has already replaced SQLite's message.
        admin_error("commit failed (is the disk full?); the last " + std::to_string(in_batch) +
                    " events counted as stored are not stored");
        counts.stored -= in_batch;
        in_batch = 0;
        return false;
    };

    LineReader reader(input);
    const char *line = nullptr;
    size_t length = 0;
    while (!failed && reader.next(line, length)) {
        line_number++;
        if (std::string_view(line, length).find_first_not_of(" \t") == std::string_view::npos) continue;
        counts.read++;
        LineResult result = evaluate_line(line, length);
        switch (result.outcome) {
        case Outcome::Stored:
            counts.stored++;
            if (++in_batch >= kEventsPerCommit && !commit()) failed = true;
            break;
        case Outcome::Duplicate: counts.duplicate++; break;
        case Outcome::Invalid:
            counts.invalid++;
            report(result.reason);
            break;
        case Outcome::Refused:
            counts.refused++;
            report(result.reason);
            break;
        case Outcome::StoreFailed:
            report(result.reason);
            failed = true;
            break;
        }
        progress.tick(counts);
    }
    if (!failed && std::ferror(input)) {
        progress.clear();
        admin_error("cannot read " + name + ": " + std::strerror(errno));
        failed = true;
    }
    if (!commit()) failed = true;
    progress.clear();
    if (failed) admin_error("import stopped after line " + std::to_string(line_number));
    std::printf("%s\n", summary(counts).c_str());
    std::fflush(stdout);
    return failed ? 1 : 0;
}
