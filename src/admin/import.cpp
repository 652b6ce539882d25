#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "admin.h"
#include "app/config.h"
#include "relay/admission.h"
#include "relay/auth.h"
#include "relay/budget.h"
#include "nostr/event_check.h"
#include "nostr/event_record.h"
#include "base/handles.h"

namespace {

// Events handed to the store together: its own batch size, so that one sync covers them.
constexpr size_t kEventsPerGroup = 1000;

struct Counts {
    uint64_t read = 0, stored = 0, duplicate = 0, invalid = 0, refused = 0;
};

std::string summary(const Counts &c) {
    return "read " + std::to_string(c.read) + ", stored " + std::to_string(c.stored) + ", duplicate " +
           std::to_string(c.duplicate) + ", invalid " + std::to_string(c.invalid) + ", refused " +
           std::to_string(c.refused);
}

enum class Outcome { Stored, Duplicate, Invalid, Refused, StoreFailed };

bool starts_with(const std::string &text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// What the OK cause says of a refusal: NIP-01's prefixes tell its kind; a store failure is an
// "error:".
Outcome refusal_outcome(const std::string &cause) {
    if (starts_with(cause, "duplicate:")) return Outcome::Duplicate;
    if (starts_with(cause, "invalid:")) return Outcome::Invalid;
    if (starts_with(cause, "error:")) return Outcome::StoreFailed;
    return Outcome::Refused;
}

struct LineResult {
    Outcome outcome = Outcome::Invalid;
    std::string reason; // for Invalid, Refused and StoreFailed
    EventPtr event;     // checked, for the store to decide
};

LineResult check_line(const char *line, size_t length) {
    // One JSON value per line, nothing after it: a line holding two events is a damaged file.
    const char *end = nullptr;
    JsonPtr json(std::strlen(line) == length ? cJSON_ParseWithOpts(line, &end, 1) : nullptr);
    if (!json) return {Outcome::Invalid, "invalid: not JSON", nullptr};
    std::string reason;
    EventPtr event = checked_event(json.get(), reason);
    if (!event) return {refusal_outcome(reason), reason, nullptr};
    return {Outcome::Stored, {}, std::move(event)};
}

// Lines from a stream, without their line ending. A line is held only up to a cap: the rest of a
// longer one is read and dropped up to its newline, so that a file with no newline (or /dev/zero)
// costs no more memory than one event could.
class LineReader {
public:
    LineReader(std::FILE *input, size_t max_length) : input_(input), max_length_(max_length), chunk_(kChunk) {}

    enum class Read { Line, TooLong, End };

    /** The next line, NUL-terminated (it may hold NULs of its own, which length counts). End at
     *  the end of the input or when reading fails (then the stream's error flag is set). */
    Read next(const char *&line, size_t &length) {
        line_.clear();
        bool too_long = false, any = false;
        for (;;) {
            if (position_ == filled_) {
                filled_ = std::fread(chunk_.data(), 1, chunk_.size(), input_);
                position_ = 0;
                if (filled_ == 0) {
                    if (!any || std::ferror(input_)) return Read::End;
                    break; // a last line without a newline
                }
            }
            any = true;
            const char *from = chunk_.data() + position_;
            size_t available = filled_ - position_;
            auto *newline = static_cast<const char *>(std::memchr(from, '\n', available));
            size_t piece = newline ? static_cast<size_t>(newline - from) : available;
            // One byte over the cap is still taken: it may be the '\r' of a CRLF ending.
            if (!too_long && line_.size() + piece > max_length_ + 1) {
                too_long = true;
                line_.clear();
                line_.shrink_to_fit();
            }
            if (!too_long) line_.append(from, piece);
            position_ += piece;
            if (newline) {
                position_++;
                break;
            }
        }
        while (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (too_long || line_.size() > max_length_) {
            line_.clear();
            return Read::TooLong;
        }
        line = line_.c_str();
        length = line_.size();
        return Read::Line;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    std::FILE *input_;
    size_t max_length_;
    std::vector<char> chunk_;
    size_t position_ = 0, filled_ = 0;
    std::string line_;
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

EventPtr checked_event(const cJSON *object, std::string &reason) {
    if (!cJSON_IsObject(object)) {
        reason = "invalid: not an event object";
        return nullptr;
    }
    auto event = std::make_shared<EventRecord>();
    RecordResult made = make_event_record(object, *event);
    switch (made.status) {
    case RecordStatus::NoId:
    case RecordStatus::Malformed: reason = "invalid: bad id"; return nullptr;
    case RecordStatus::Invalid: reason = made.reason; return nullptr;
    case RecordStatus::Ok: break;
    }
    unsigned char digest[32];
    if (!record_id_matches(*event, digest)) {
        reason = "invalid: bad id";
        return nullptr;
    }
    if (!record_signature_valid(*event, digest)) {
        reason = "invalid: bad signature";
        return nullptr;
    }
    event->received_at = static_cast<int64_t>(std::time(nullptr));
    if (std::string refusal = refusal_at_arrival(*event); !refusal.empty()) {
        reason = refusal;
        return nullptr;
    }
    // A copy of another relay's events (sync) holds the requests to vanish made to that relay: only
    // one naming this relay's public URL, or every relay, may delete anything here.
    if (event->kind == 62 && !names_relay(*event, g_public_url, {})) {
        reason = "invalid: a request to vanish must name this relay in a relay tag";
        return nullptr;
    }
    if (event->kind_class == KindClass::Ephemeral) {
        reason = "not stored: ephemeral kind";
        return nullptr;
    }
    return event;
}

int run_import(EventStore &store, std::FILE *input, const std::string &name) {
    Counts counts;
    Progress progress;
    uint64_t line_number = 0;
    bool failed = false;

    auto report = [&](uint64_t line, const std::string &message) {
        progress.clear();
        std::fprintf(stderr, "%s:%llu: %s\n", name.c_str(), static_cast<unsigned long long>(line), message.c_str());
    };
    // Events wait for their verdicts in groups as large as the store's batches.
    std::vector<EventPtr> group;
    std::vector<uint64_t> group_lines;
    auto flush = [&]() {
        if (group.empty()) return;
        uint64_t first = store.submit(group);
        size_t answered = 0;
        while (answered < group.size()) {
            if (store.failed()) {
                failed = true;
                break;
            }
            store.wait();
            for (StoreCompletion &c : store.take()) {
                if (c.kind != StoreCompletion::Kind::Verdict || c.ticket < first) continue;
                uint64_t line = group_lines[c.ticket - first];
                answered++;
                if (c.verdict.accepted) {
                    (c.verdict.stored_new ? counts.stored : counts.duplicate)++;
                    continue;
                }
                switch (refusal_outcome(c.verdict.cause)) {
                case Outcome::Duplicate: counts.duplicate++; break;
                case Outcome::Invalid:
                    counts.invalid++;
                    report(line, c.verdict.reason);
                    break;
                case Outcome::StoreFailed:
                    report(line, c.verdict.reason);
                    failed = true;
                    break;
                default:
                    counts.refused++;
                    report(line, c.verdict.reason);
                }
            }
        }
        group.clear();
        group_lines.clear();
    };

    // No event the relay would take is longer than its longest message.
    const size_t max_line = g_budget.max_message_length;
    LineReader reader(input, max_line);
    const char *line = nullptr;
    size_t length = 0;
    for (LineReader::Read read; !failed && (read = reader.next(line, length)) != LineReader::Read::End;) {
        line_number++;
        if (read == LineReader::Read::TooLong) {
            counts.read++;
            counts.invalid++;
            report(line_number, "invalid: line longer than " + std::to_string(max_line) + " bytes");
            progress.tick(counts);
            continue;
        }
        if (std::string_view(line, length).find_first_not_of(" \t") == std::string_view::npos) continue;
        counts.read++;
        LineResult result = check_line(line, length);
        switch (result.outcome) {
        case Outcome::Stored:
            group.push_back(std::move(result.event));
            group_lines.push_back(line_number);
            if (group.size() >= kEventsPerGroup) flush();
            break;
        case Outcome::Duplicate: counts.duplicate++; break;
        case Outcome::Invalid:
            counts.invalid++;
            report(line_number, result.reason);
            break;
        case Outcome::Refused:
            counts.refused++;
            report(line_number, result.reason);
            break;
        case Outcome::StoreFailed:
            report(line_number, result.reason);
            failed = true;
            break;
        }
        progress.tick(counts);
    }
    flush();
    if (!failed && std::ferror(input)) {
        progress.clear();
        admin_error("cannot read " + name + ": " + std::strerror(errno));
        failed = true;
    }
    progress.clear();
    if (failed) admin_error("import stopped after line " + std::to_string(line_number));
    std::printf("%s\n", summary(counts).c_str());
    std::fflush(stdout);
    return failed ? 1 : 0;
}
