// Each client address's share of the store's readers. The readers take reads in turns by the
// source they are queued under, and that source is the address, not the connection: an address
// with many connections waiting would otherwise get one turn per connection and keep every reader
// while another address's small REQ waits behind all of them. Its reads in flight (queued for a
// reader or being read) are counted, and past [limits] max_reads_per_address (g_budget) a REQ or
// COUNT is refused. An exempt address (address_exempt) is neither counted nor queued as one: behind
// a proxy that is not trusted it stands for many clients, whose connections keep a turn each.
// The counts are shared by the service threads (under a lock of their own): any of them may call.
#pragma once
#include <cstdint>
#include <string>

#include "relay/connection.h"

/** The store's source for a read of conn: one per address key (Connection::address_key, fixed at
 *  the upgrade, which gives an IPv6 client its prefix), or the connection's own for an exempt
 *  address. */
uint64_t read_source(const Connection &conn);

/** For a REQ or COUNT of conn about to be read: "" when its address may have one more read in
 *  flight, else the reason for the CLOSED reply. Counts and logs what it refuses. */
std::string read_share_refusal(const Connection &conn);

/** Counts a read of conn's address now in flight; returns the key it was counted under ("" for an
 *  exempt address, which is not counted), which read_ended must be given when the store has
 *  answered it. */
std::string read_began(const Connection &conn);
void read_ended(const std::string &key);
