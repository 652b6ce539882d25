// Random text for what must not be guessed (challenges, invite codes): the system's random source.
#pragma once
#include <cstddef>
#include <string>

/** 2 × bytes lowercase hex digits of fresh randomness from getrandom; empty when the random source
 *  fails. Any thread. */
std::string random_hex(size_t bytes);
