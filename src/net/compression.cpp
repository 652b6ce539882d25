#include "net/compression.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "relay/connection.h"
#include "relay/settings.h"

namespace {

// The extension answers a payload call with this when the message does not fit its output
// buffer and it must be called again (the library does that on the next writable poll). The
// value has been the same in every release since the extension took its present form.
constexpr int kMoreToWrite = 2;

// Compressors live for one burst of messages, between the long-lived allocations of the
// connections; freed to the heap, each left a hole that the next connection's records split,
// and the next compressor went to the top of the heap: some 12 KiB (at 9 window bits) to 55 KiB
// (at 15) of resident memory per connection that had ever been sent anything. Their blocks are
// therefore kept apart and used again, by size; the pool holds what the most compressors alive
// at once needed. Each service thread's own, as every call into the library for its connections is.
struct FreeBlocks {
    std::unordered_map<size_t, std::vector<void *>> by_size;
    ~FreeBlocks() {
        for (auto &[size, blocks] : by_size)
            for (void *block : blocks) std::free(block);
    }
};
thread_local FreeBlocks g_free_blocks; // each service thread's, whose connections' streams alone use it
constexpr size_t kMaxFreePerSize = 64;

// Each block carries its size ahead of it (zlib frees without one), 16 bytes to keep alignment.
constexpr size_t kHeader = 16;

void *pool_alloc(void *, uInt items, uInt size) {
    const size_t bytes = static_cast<size_t>(items) * size;
    std::vector<void *> &free = g_free_blocks.by_size[bytes];
    char *block;
    if (free.empty()) {
        block = static_cast<char *>(std::malloc(kHeader + bytes));
        if (!block) return Z_NULL;
        *reinterpret_cast<size_t *>(block) = bytes;
    } else {
        block = static_cast<char *>(free.back());
        free.pop_back();
    }
    return block + kHeader;
}

void pool_free(void *, void *address) {
    if (!address) return;
    char *block = static_cast<char *>(address) - kHeader;
    std::vector<void *> &free = g_free_blocks.by_size[*reinterpret_cast<size_t *>(block)];
    if (free.size() < kMaxFreePerSize) free.push_back(block);
    else std::free(block);
}

// The extension's per-connection record begins with its decompressor's and its compressor's
// z_stream, in that order (as it has since the extension was written); the compressor is made
// on the first message sent after it was freed, and takes its allocator from its z_stream then.
void use_pool_for_compressor(void *user) {
    z_stream &tx = static_cast<z_stream *>(user)[1];
    if (tx.state) return;
    tx.zalloc = pool_alloc;
    tx.zfree = pool_free;
    tx.opaque = Z_NULL;
}

// The library's options are per connection and are read when a compressor or decompressor is
// made, which it does on first use (an idle connection that never sent or received a
// compressed message holds none).
void set_option(struct lws_context *context, const struct lws_extension *ext, struct lws *wsi, void *user,
                const char *name, int value) {
    const std::string text = std::to_string(value);
    struct lws_ext_option_arg option{};
    option.option_name = name;
    option.start = text.c_str();
    option.len = static_cast<int>(text.size());
    lws_extension_callback_pm_deflate(context, ext, wsi, LWS_EXT_CB_NAMED_OPTION_SET, user, &option, 0);
}

// The library uses one window size for both directions; the relay's own compressor may use a
// smaller window than the decompressor, which every decompressor reads, and the memory it
// keeps while it lives shrinks with it.
int relay_pm_deflate(struct lws_context *context, const struct lws_extension *ext, struct lws *wsi,
                     enum lws_extension_callback_reasons reason, void *user, void *in, size_t len) {
    auto *pss = static_cast<per_session_data *>(lws_wsi_user(wsi));
    Connection *conn = pss ? pss->conn : nullptr;
    // What a client sends was compressed with up to the 15 bits it was allowed (the library
    // never asks clients for less), so the decompressor gets those.
    if (reason == LWS_EXT_CB_PAYLOAD_RX) set_option(context, ext, wsi, user, "server_max_window_bits", 15);
    // A message past the limit is discarded, and for an uncompressed one that costs nothing; a
    // compressed one would still be inflated to its end, a buffer at a time, and a few KB can
    // inflate to megabytes: the library's inflater then aborts the process (an assertion on its
    // output buffer, met while it drains such a message). Such a message ends the connection.
    if (reason == LWS_EXT_CB_PAYLOAD_RX && conn && conn->discarding) {
        // The library stops reading on the refusal but would keep the socket until it times out.
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        return -1;
    }
    if (reason == LWS_EXT_CB_PAYLOAD_TX && user) {
        use_pool_for_compressor(user);
        const int bits = network_settings().compression.window_bits;
        set_option(context, ext, wsi, user, "server_max_window_bits", bits);
        // zlib's default pairs memory level 8 with 15 bits; each bit less halves both tables.
        set_option(context, ext, wsi, user, "mem_level", bits > 8 ? bits - 7 : 1);
        // The compressor (tens of KiB) is kept while more messages wait, so that an answer's
        // events compress against each other, and freed after the last one: an idle connection
        // holds none. (The library frees it after a message when this option is set; a fresh
        // compressor is always readable by the client's decompressor.)
        set_option(context, ext, wsi, user, "client_no_context_takeover", conn && !conn->outbox.empty() ? 0 : 1);
    }
    const int result = lws_extension_callback_pm_deflate(context, ext, wsi, reason, user, in, len);
    if (reason == LWS_EXT_CB_PAYLOAD_TX && conn) conn->send_draining = result == kMoreToWrite;
    return result;
}

const struct lws_extension kDeflate[] = {
    {"permessage-deflate", relay_pm_deflate, "permessage-deflate"},
    {nullptr, nullptr, nullptr},
};
const struct lws_extension kNone[] = {{nullptr, nullptr, nullptr}};

} // namespace

const struct lws_extension *compression_extensions() { return network_settings().compression.enabled ? kDeflate : kNone; }
