-- Pellmire event store. Apply with: sqlite3 db/pellmire.db < db/schema.sql
-- The relay never creates or alters tables; it only reads and writes rows.
PRAGMA journal_mode=WAL;

CREATE TABLE IF NOT EXISTS event (
    id         TEXT    NOT NULL PRIMARY KEY, -- 64 lowercase hex
    pubkey     TEXT    NOT NULL,
    created_at INTEGER NOT NULL,
    kind       INTEGER NOT NULL,
    content    TEXT    NOT NULL,
    sig        TEXT    NOT NULL
);

CREATE TABLE IF NOT EXISTS tag (
    id         TEXT NOT NULL, -- owning event's id
    name       TEXT,          -- first element; NULL for an empty tag
    value      TEXT,          -- second element; NULL for a tag of fewer than two elements
    parameters TEXT           -- further elements as a JSON array, NULL for two-element tags
);

-- Queries clients make: by author and time, by kind and time, by time alone.
CREATE INDEX IF NOT EXISTS event_pubkey_created ON event (pubkey, created_at);
CREATE INDEX IF NOT EXISTS event_kind_created ON event (kind, created_at);
CREATE INDEX IF NOT EXISTS event_created ON event (created_at);
-- Replaceable and addressable events are found by author and kind.
CREATE INDEX IF NOT EXISTS event_pubkey_kind_created ON event (pubkey, kind, created_at);
-- Tag filters (#e, #p, ...) and the rows that belong to one event.
CREATE INDEX IF NOT EXISTS tag_name_value ON tag (name, value);
CREATE INDEX IF NOT EXISTS tag_id ON tag (id);

-- Events that carry an expiration tag (NIP-40), so that expired ones are hidden and purged
-- without reading every event's tags.
CREATE TABLE IF NOT EXISTS expiration (
    id         TEXT    NOT NULL PRIMARY KEY, -- the event's id
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS expiration_expires_at ON expiration (expires_at);
