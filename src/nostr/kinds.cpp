/*
 * Tests half-open ranges in turn, so 19999 is replaceable, 20000 ephemeral, and 40000 falls
 * through to regular.
 */
#include "nostr/kinds.h"

KindClass classify_kind(int64_t kind) {
    if (kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000)) return KindClass::Replaceable;
    if (kind >= 20000 && kind < 30000) return KindClass::Ephemeral;
    if (kind >= 30000 && kind < 40000) return KindClass::Addressable;
    return KindClass::Regular;
}
