/*
 * Builds the headers of WebSocket text frames and splits a run of frames back into payloads. Both
 * directions share three header sizes, 2, 4 or 10 bytes, so the thresholds in the writer and the
 * two size functions must change together. Frames are unmasked, as a server sends them: no room is
 * made or skipped for a masking key.
 */
#include "net/frames.h"

#include <libwebsockets.h>

const size_t kFramePad = LWS_PRE;

namespace {

// Writes the header into out (kMaxFrameHeader bytes of room); returns its size.
size_t write_text_frame_header(unsigned char *out, size_t length) {
    // 0x81 marks a final fragment (0x80) holding text (opcode 1). A length of 300 is then written
    // as 126, 1, 44, since 300 = 1 * 256 + 44.
    out[0] = 0x81;
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0, shift = 56; shift >= 0; i++, shift -= 8) out[2 + i] = static_cast<unsigned char>(length >> shift);
    return 10;
}

} // namespace

size_t text_frame_header_size(size_t length) { return length < 126 ? 2 : length <= 0xffff ? 4 : 10; }

void append_text_frame_header(std::string &out, size_t length) {
    unsigned char header[kMaxFrameHeader];
    out.append(reinterpret_cast<const char *>(header), write_text_frame_header(header, length));
}

void append_text_frame_header(std::vector<unsigned char> &out, size_t length) {
    unsigned char header[kMaxFrameHeader];
    out.insert(out.end(), header, header + write_text_frame_header(header, length));
}

// The caller must pass at least 2 bytes, as the length is read from the second.
size_t frame_header_size(std::string_view frame) {
    const unsigned char length = static_cast<unsigned char>(frame[1]) & 0x7f;
    return length < 126 ? 2 : length == 126 ? 4 : 10;
}

// The views point into frames, so its bytes must outlive them. A frame cut short ends the walk and
// is left out.
std::vector<std::string_view> frame_payloads(std::string_view frames) {
    std::vector<std::string_view> payloads;
    while (frames.size() >= 2) {
        const size_t header = frame_header_size(frames);
        if (frames.size() < header) break;
        size_t length = static_cast<unsigned char>(frames[1]) & 0x7f;
        if (header > 2) {
            length = 0;
            for (size_t i = 2; i < header; i++) length = length << 8 | static_cast<unsigned char>(frames[i]);
        }
        // Subtracting avoids the overflow that header + length could meet with a huge 64-bit
        // length.
        if (frames.size() - header < length) break;
        payloads.push_back(frames.substr(header, length));
        frames = frames.substr(header + length);
    }
    return payloads;
}
