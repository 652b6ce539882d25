// Search on PostgreSQL: each searchable event's words, as nostr/search.h cuts them, in the
// event_search table (one text[] per event, with a GIN index), written in the event's own
// transaction and removed with its row (a foreign key that cascades). Queries match the words
// there; live matching takes them from nostr/search.h too, so both agree.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "store/postgresql/pg_connection.h"

/** The statements that make the event_search table and its index when missing (part of
 *  db/schema-postgresql.sql; the upgrade from schema 1 runs them too). */
extern const char *const kPgSearchTableSql;

/** The statement that indexes event for search, in the transaction that stored it: it adds
 *  the event's words when this transaction wrote its row. nullopt when
 *  its kind is not one of kinds or it has no words. Any thread. */
std::optional<PgStatement> pg_search_index_statement(const EventRecord &event, const std::vector<int64_t> &kinds);

/** Empties event_search and indexes every stored event of kinds anew, in the caller's
 *  transaction on conn (which it leaves open), reporting (done, total) to progress every
 *  10,000 events and at the end. False with a line in error when a statement failed (the
 *  transaction must then be rolled back) or the connection broke. The thread that owns conn. */
bool pg_fill_search_index(PGconn *conn, const std::vector<int64_t> &kinds, std::string &error,
                          const std::function<void(int64_t, int64_t)> &progress);
