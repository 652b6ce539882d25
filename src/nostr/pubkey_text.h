// What is wrong with a pubkey an operator typed (in the configuration or a tool's argument), said
// so that the fix is plain: the secret key pasted where the public one belongs above all.
#pragma once
#include <string>
#include <string_view>

/** Why text is not a pubkey (64 lowercase hex characters, or an npub in either case): "" when it
 *  is one. Otherwise one phrase without a leading capital, to follow "not a pubkey: ": an nsec
 *  (a secret key: use the npub, and the secret never belongs in a list), another NIP-19 name, an
 *  npub of the wrong length, with a character bech32 does not use, or with a checksum that does
 *  not match; hex of the wrong length or case. Never echoes a secret key. Any thread. */
std::string pubkey_text_problem(std::string_view text);
