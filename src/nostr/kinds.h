// Kind classes of NIP-01: how the relay keeps events of each kind.
#pragma once
#include <cstdint>

enum class KindClass {
    Regular,     // every event is kept
    Replaceable, // 0, 3, 10000-19999: only the newest per pubkey and kind
    Ephemeral,   // 20000-29999: delivered live, never stored
    Addressable, // 30000-39999: only the newest per pubkey, kind and `d` value
};

/** The class of a kind. Kinds outside 0..65535 are regular. Kind 41 is regular in current NIP-01.
 *  Any thread. */
KindClass classify_kind(int64_t kind);
