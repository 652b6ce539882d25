-- Pellmire event store. Apply with: sqlite3 db/pellmire.db < db/schema.sql
-- The relay never creates or alters tables; it only reads and writes rows.
PRAGMA journal_mode=WAL;

CREATE TABLE IF NOT EXISTS event (
    id         TEXT    NOT NULL UNIQUE, -- 64 lowercase hex
    pubkey     TEXT    NOT NULL,
    created_at INTEGER NOT NULL,
    kind       INTEGER NOT NULL,
    content    TEXT    NOT NULL,
    sig        TEXT    NOT NULL,
    d          TEXT,            -- addressable kinds: the first `d` value, '' when none; else NULL
    json       TEXT,            -- the event's compact JSON, exactly the text the relay sends for it
    key        INTEGER PRIMARY KEY -- the rowid, named so that a VACUUM keeps it: the tag and search rows name it
);

-- An event's tags are one range of keys, in order: its key times 2^20 plus the tag's position.
-- So they need no index of their owner, and a new event's go at the end of the table.
CREATE TABLE IF NOT EXISTS tag (
    key        INTEGER PRIMARY KEY, -- (the owning event's key << 20) + the tag's position in it
    name       TEXT,          -- first element; NULL for an empty tag
    value      TEXT,          -- second element; NULL for a tag of fewer than two elements
    parameters TEXT           -- further elements as a JSON array, NULL for two-element tags
);

-- Queries clients make: by author and time, by kind and time, by time alone.
CREATE INDEX IF NOT EXISTS event_pubkey_created ON event (pubkey, created_at);
CREATE INDEX IF NOT EXISTS event_kind_created ON event (kind, created_at);
-- Time alone, with the id beside it: a set reconciliation reads every (created_at, id) in order
-- from this index without touching the event rows.
CREATE INDEX IF NOT EXISTS event_created_id ON event (created_at, id);
-- Replaceable and addressable events are found by author and kind, addressable ones also by `d`,
-- so that finding the version kept at an address costs the same however many the author has.
CREATE INDEX IF NOT EXISTS event_pubkey_kind_created ON event (pubkey, kind, created_at);
CREATE INDEX IF NOT EXISTS event_pubkey_kind_d ON event (pubkey, kind, d) WHERE d IS NOT NULL;
-- Tag filters (#e, #p, ...); each entry names its event by the tag row's key.
CREATE INDEX IF NOT EXISTS tag_name_value ON tag (name, value);

-- Events that carry an expiration tag (NIP-40), so that expired ones are hidden and purged
-- without reading every event's tags.
CREATE TABLE IF NOT EXISTS expiration (
    id         TEXT    NOT NULL PRIMARY KEY, -- the event's id
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS expiration_expires_at ON expiration (expires_at);

-- What stored deletion requests (NIP-09, kind 5) name: an event id (`e`) or an address
-- ("<kind>:<pubkey>:<d>", `a`), one row per target, so that an event is checked against them by
-- lookup. A request's rows go with it.
CREATE TABLE IF NOT EXISTS deletion (
    target     TEXT    NOT NULL, -- an event id, or an address
    pubkey     TEXT    NOT NULL, -- the request's author
    created_at INTEGER NOT NULL, -- the request's
    id         TEXT    NOT NULL  -- the request's id
);
CREATE INDEX IF NOT EXISTS deletion_target ON deletion (target, pubkey, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS deletion_request ON deletion (id, target);

-- Authors who asked this relay to vanish (NIP-62, kind 62): their events up to the newest
-- request's created_at, and gift wraps to them, are deleted in steps between the writer's batches
-- while `pending` is 1, and refused when published again.
CREATE TABLE IF NOT EXISTS vanished (
    pubkey  TEXT    NOT NULL PRIMARY KEY,
    until   INTEGER NOT NULL, -- the newest request's created_at
    id      TEXT    NOT NULL, -- that request's id: it is kept
    pending INTEGER NOT NULL  -- 1 while events it took may remain
);

-- The operator's lists, kept beside the events so that the relay and pellmire-admin share them:
-- banned_pubkey, allowed_pubkey, banned_event (64 lowercase hex), allowed_kind (a decimal kind),
-- blocked_ip (an address or a CIDR range). Events of banned pubkeys and banned events are deleted.
CREATE TABLE IF NOT EXISTS moderation (
    list       TEXT    NOT NULL,
    value      TEXT    NOT NULL,
    reason     TEXT    NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (list, value)
) WITHOUT ROWID;

-- Relay information set while the relay runs (name, description, icon); it wins over [info].
CREATE TABLE IF NOT EXISTS relay_setting (
    name  TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL
);

-- One counter that every change of the two tables above moves on, whoever makes it: a running
-- relay polls it to learn of changes another process made.
CREATE TABLE IF NOT EXISTS moderation_change (
    id      INTEGER PRIMARY KEY CHECK (id = 1),
    counter INTEGER NOT NULL
);
INSERT OR IGNORE INTO moderation_change (id, counter) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS moderation_added AFTER INSERT ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS moderation_changed AFTER UPDATE ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS moderation_removed AFTER DELETE ON moderation
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_added AFTER INSERT ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_changed AFTER UPDATE ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS relay_setting_removed AFTER DELETE ON relay_setting
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;

-- Authorizations of the management API (NIP-98 events, by id) obeyed for a change, so that a
-- request seen on its way is not obeyed again by any process on the database, nor after a
-- restart. Each is kept for twice the 60 seconds it is valid, counted from its created_at.
CREATE TABLE IF NOT EXISTS used_authorization (
    id         TEXT    NOT NULL PRIMARY KEY, -- the authorization event's id
    created_at INTEGER NOT NULL              -- its created_at
) WITHOUT ROWID;

-- The relay's members (NIP-43), the roles they may hold and the invite codes that make new
-- members. A change of members or roles moves the moderation counter, so that every process on
-- the database puts it in force at its next poll.
CREATE TABLE IF NOT EXISTS member (
    pubkey     TEXT    NOT NULL PRIMARY KEY, -- 64 lowercase hex
    created_at INTEGER NOT NULL              -- when it became a member
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS role (
    id          TEXT NOT NULL PRIMARY KEY, -- the role event's `d`
    label       TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    color       TEXT NOT NULL DEFAULT '', -- a hue 0 to 360, or ''
    position    TEXT NOT NULL DEFAULT ''  -- the role's order for display, or ''
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS member_role (
    pubkey TEXT NOT NULL,
    role   TEXT NOT NULL,
    PRIMARY KEY (pubkey, role)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS member_role_role ON member_role (role);
CREATE TABLE IF NOT EXISTS invite (
    code       TEXT    NOT NULL PRIMARY KEY,
    uses_left  INTEGER NOT NULL, -- 0 once used up
    expires_at INTEGER NOT NULL, -- unix seconds; 0: never
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS member_added AFTER INSERT ON member
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_removed AFTER DELETE ON member
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_role_added AFTER INSERT ON member_role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS member_role_removed AFTER DELETE ON member_role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_added AFTER INSERT ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_changed AFTER UPDATE ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;
CREATE TRIGGER IF NOT EXISTS role_removed AFTER DELETE ON role
    BEGIN UPDATE moderation_change SET counter = counter + 1; END;

-- NIP-50: the words of each searchable event (src/nostr/search.h), under the event's key. The
-- words come cut and folded already, joined by spaces, so the ascii tokenizer only splits them
-- there; a query names them the same way. Rebuilt by pellmire-admin reindex.
CREATE VIRTUAL TABLE IF NOT EXISTS event_search USING fts5(words, tokenize = 'ascii');

-- The shape of this file; a database of an older shape is brought to it by pellmire-admin upgrade.
PRAGMA user_version = 10;
