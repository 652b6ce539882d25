/*
 * Defines both live-subscription functions with empty bodies, so calling them has no effect.
 */
#include "live.h"

void deliver_live_event(const cJSON *) {}
void forget_live_connection(Connection &) {}
