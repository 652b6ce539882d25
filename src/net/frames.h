// WebSocket framing of the relay's own messages (RFC 6455 section 5.2), for the two writers that
// frame: the service thread, which frames queued messages as it writes them, and the store's
// readers, which frame whole stored answers ahead (relay/answer_frames.h). Both must put the same
// bytes on the wire, so the header is made here only.
//
// Everything here is a pure function of its arguments: any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Room left before the first frame of a buffer for the library's own header (LWS_PRE): a
// buffer handed to it is written in place.
extern const size_t kFramePad;

// The longest header of an unmasked frame: 2 bytes and a 64-bit length.
inline constexpr size_t kMaxFrameHeader = 10;

/** The size of the header text_frame_header makes for a payload of `length` bytes: 2, 4 or 10. */
size_t text_frame_header_size(size_t length);

/** Appends the header of a final, unmasked text frame of `length` bytes (a server's frames carry
 *  no mask; no extension is negotiated on a connection whose messages are framed here, so the
 *  payload goes as it is). */
void append_text_frame_header(std::string &out, size_t length);
void append_text_frame_header(std::vector<unsigned char> &out, size_t length);

/** The size of the frame header that starts at frame[0]. frame holds at least a whole header. */
size_t frame_header_size(std::string_view frame);

/** The payloads of the complete frames in frames, one after another, in order (views into
 *  frames); a cut frame at the end is left out. */
std::vector<std::string_view> frame_payloads(std::string_view frames);
