-- Pellmire event store on PostgreSQL. Apply with: pellmire-admin -d postgresql://... create
-- (or psql -v ON_ERROR_STOP=1 -f db/schema-postgresql.sql). The relay never creates or alters
-- tables; it only reads and writes rows, through pellmire_store_event for writes.
-- Identifiers and tag values compare byte by byte ("C"), as the relay orders them.

CREATE TABLE IF NOT EXISTS pellmire_meta (
    key   text PRIMARY KEY,
    value text NOT NULL
);

CREATE TABLE IF NOT EXISTS event (
    id         text COLLATE "C" PRIMARY KEY, -- 64 lowercase hex
    pubkey     text COLLATE "C" NOT NULL,
    created_at bigint  NOT NULL,
    kind       integer NOT NULL,
    content    text    NOT NULL,
    sig        text    NOT NULL,
    tags       text    NOT NULL,           -- the event's tags as a JSON array of arrays of strings
    d          text COLLATE "C",            -- addressable kinds: the first `d` value, '' when none; else NULL
    expires_at bigint,                      -- NIP-40 expiration, NULL when none
    origin     bigint  NOT NULL DEFAULT 0,  -- which relay process wrote it, so that it skips its own when catching up
    -- The writing transaction: a process that saw snapshot S catches up with the rows whose
    -- transaction S does not see. Sequence values commit out of order; transactions do not hide.
    xid        xid8    NOT NULL DEFAULT pg_current_xact_id(),
    seq        bigserial                    -- order of writing inside one transaction
);

-- Queries clients make: by author and time, by kind and time, by time alone.
CREATE INDEX IF NOT EXISTS event_pubkey_created ON event (pubkey, created_at);
CREATE INDEX IF NOT EXISTS event_kind_created ON event (kind, created_at);
CREATE INDEX IF NOT EXISTS event_created ON event (created_at);
-- The versions at one address, whatever the author's history.
CREATE INDEX IF NOT EXISTS event_pubkey_kind_created ON event (pubkey, kind, created_at);
CREATE INDEX IF NOT EXISTS event_pubkey_kind_d ON event (pubkey, kind, d) WHERE d IS NOT NULL;
CREATE INDEX IF NOT EXISTS event_expires_at ON event (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS event_xid ON event (xid);

-- Tags a filter can name (a one-letter name and a value), for #e, #p, ...; the full tags are
-- in event.tags.
CREATE TABLE IF NOT EXISTS tag (
    id    text COLLATE "C" NOT NULL, -- owning event's id
    name  text COLLATE "C" NOT NULL,
    value text COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS tag_name_value ON tag (name, value);
CREATE INDEX IF NOT EXISTS tag_id ON tag (id);

-- What stored deletion requests (NIP-09, kind 5) name: an event id or an address
-- ("<kind>:<pubkey>:<d>"), one row per target. A request's rows go with it.
CREATE TABLE IF NOT EXISTS deletion (
    target     text COLLATE "C" NOT NULL,
    pubkey     text COLLATE "C" NOT NULL, -- the request's author
    created_at bigint NOT NULL,           -- the request's
    id         text COLLATE "C" NOT NULL  -- the request's id
);
CREATE INDEX IF NOT EXISTS deletion_target ON deletion (target, pubkey, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS deletion_request ON deletion (id, target);

-- Requests to vanish (NIP-62) per author: the newest one's created_at and id (the request is
-- kept). Nothing of the author up to it is stored again, nor gift wraps to them.
CREATE TABLE IF NOT EXISTS vanished (
    pubkey text COLLATE "C" PRIMARY KEY,
    until  bigint NOT NULL,
    id     text COLLATE "C" NOT NULL
);

-- The operator's lists: banned_pubkey, allowed_pubkey, banned_event (64 lowercase hex),
-- allowed_kind (a decimal kind), blocked_ip (an address or a CIDR range). Events of banned
-- pubkeys and banned events are refused by pellmire_store_event and deleted by the relays.
CREATE TABLE IF NOT EXISTS moderation (
    list       text COLLATE "C" NOT NULL,
    value      text COLLATE "C" NOT NULL,
    reason     text   NOT NULL DEFAULT '',
    created_at bigint NOT NULL,
    PRIMARY KEY (list, value)
);

-- Relay information set while the relays run (name, description, icon); it wins over [info].
CREATE TABLE IF NOT EXISTS relay_setting (
    name  text COLLATE "C" PRIMARY KEY,
    value text NOT NULL
);

-- One counter that every change of the two tables above moves on, whoever makes it (psql by
-- hand too): each relay process polls it to learn of changes another one made.
CREATE TABLE IF NOT EXISTS moderation_change (
    id      integer PRIMARY KEY CHECK (id = 1),
    counter bigint NOT NULL
);
INSERT INTO moderation_change (id, counter) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;

CREATE OR REPLACE FUNCTION pellmire_moderation_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE moderation_change SET counter = counter + 1 WHERE id = 1;
    RETURN NULL;
END
$$;
-- Per row, as a change that changes nothing (a reason given again) moves nothing. Made once:
-- CREATE TRIGGER has no IF NOT EXISTS.
DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['moderation', 'relay_setting'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = t::regclass AND tgname = t || '_changed') THEN
            EXECUTE format('CREATE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE ON %I FOR EACH ROW '
                           'EXECUTE FUNCTION pellmire_moderation_changed()', t || '_changed', t);
        END IF;
        IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = t::regclass AND tgname = t || '_truncated') THEN
            EXECUTE format('CREATE TRIGGER %I AFTER TRUNCATE ON %I FOR EACH STATEMENT '
                           'EXECUTE FUNCTION pellmire_moderation_changed()', t || '_truncated', t);
        END IF;
    END LOOP;
END
$$;

-- Authorizations of the management API (NIP-98 events, by id) that a relay process obeyed for
-- a change: the primary key lets one process only obey each, and a restart forgets none. Each
-- is kept for twice the 60 seconds it is valid, counted from its created_at.
CREATE TABLE IF NOT EXISTS used_authorization (
    id         text COLLATE "C" PRIMARY KEY, -- the authorization event's id
    created_at bigint NOT NULL               -- its created_at
);

-- The relay's members (NIP-43), the roles they may hold and the invite codes that make new
-- members. A change of members or roles moves the moderation counter, so that every relay
-- process puts it in force at its next poll.
CREATE TABLE IF NOT EXISTS member (
    pubkey     text COLLATE "C" PRIMARY KEY, -- 64 lowercase hex
    created_at bigint NOT NULL               -- when it became a member
);
CREATE TABLE IF NOT EXISTS role (
    id          text COLLATE "C" PRIMARY KEY, -- the role event's `d`
    label       text NOT NULL DEFAULT '',
    description text NOT NULL DEFAULT '',
    color       text NOT NULL DEFAULT '', -- a hue 0 to 360, or ''
    position    text NOT NULL DEFAULT ''  -- the role's order for display, or ''
);
CREATE TABLE IF NOT EXISTS member_role (
    pubkey text COLLATE "C" NOT NULL,
    role   text COLLATE "C" NOT NULL,
    PRIMARY KEY (pubkey, role)
);
CREATE INDEX IF NOT EXISTS member_role_role ON member_role (role);
CREATE TABLE IF NOT EXISTS invite (
    code       text COLLATE "C" PRIMARY KEY,
    uses_left  bigint NOT NULL, -- 0 once used up
    expires_at bigint NOT NULL, -- unix seconds; 0: never
    created_at bigint NOT NULL
);
DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['member', 'role', 'member_role'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = t::regclass AND tgname = t || '_changed') THEN
            EXECUTE format('CREATE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE ON %I FOR EACH ROW '
                           'EXECUTE FUNCTION pellmire_moderation_changed()', t || '_changed', t);
        END IF;
    END LOOP;
END
$$;

-- Stores one checked event with the rules of the SQLite store, in the caller's transaction.
-- Returns '' (stored), 'exists' (stored before), or the refusal: 'blocked: pubkey is blocked',
-- 'blocked: event is banned', 'blocked: deleted by its author', 'blocked: its author asked to
-- vanish' or 'duplicate: have a newer event'. p_class:
-- 0 regular, 1 replaceable, 3 addressable. A request to vanish (kind 62, which the relay has
-- checked names it) deletes at once what it takes.
-- Deletion targets come from the relay (only the author's own addresses, ids that are ids).
CREATE OR REPLACE FUNCTION pellmire_store_event(
    p_id text, p_pubkey text, p_created_at bigint, p_kind integer, p_content text, p_sig text,
    p_tags text, p_d text, p_expires_at bigint, p_origin bigint, p_class integer,
    p_tag_names text[], p_tag_values text[],
    p_del_ids text[], p_del_addresses text[], p_del_kinds integer[], p_del_ds text[])
RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    -- A ban holds from its commit on, also for an event the relay admitted before it knew.
    IF EXISTS (SELECT 1 FROM moderation WHERE list = 'banned_pubkey' AND value = p_pubkey) THEN
        RETURN 'blocked: pubkey is blocked';
    END IF;
    IF EXISTS (SELECT 1 FROM moderation WHERE list = 'banned_event' AND value = p_id) THEN
        RETURN 'blocked: event is banned';
    END IF;
    -- Before all else, a kind 5 too: nothing of an author who vanished comes back.
    IF EXISTS (SELECT 1 FROM vanished WHERE pubkey = p_pubkey AND until >= p_created_at AND id <> p_id) THEN
        RETURN 'blocked: its author asked to vanish';
    END IF;
    IF p_kind = 1059 AND EXISTS (
            SELECT 1 FROM unnest(p_tag_names, p_tag_values) AS t(n, v) JOIN vanished ON vanished.pubkey = t.v
            WHERE t.n = 'p' AND vanished.until >= p_created_at) THEN
        RETURN 'blocked: its author asked to vanish';
    END IF;
    IF p_kind <> 5 THEN
        IF EXISTS (SELECT 1 FROM deletion WHERE target = p_id AND pubkey = p_pubkey) THEN
            RETURN 'blocked: deleted by its author';
        END IF;
        IF p_class IN (1, 3) THEN
            IF EXISTS (SELECT 1 FROM deletion
                       WHERE target = p_kind || ':' || p_pubkey || ':' || coalesce(p_d, '')
                         AND pubkey = p_pubkey AND created_at >= p_created_at) THEN
                RETURN 'blocked: deleted by its author';
            END IF;
            IF EXISTS (SELECT 1 FROM event
                       WHERE pubkey = p_pubkey AND kind = p_kind AND (p_class = 1 OR d = p_d)
                         AND (created_at > p_created_at OR (created_at = p_created_at AND id < p_id))) THEN
                RETURN 'duplicate: have a newer event';
            END IF;
        END IF;
    END IF;
    INSERT INTO event (id, pubkey, created_at, kind, content, sig, tags, d, expires_at, origin)
    VALUES (p_id, p_pubkey, p_created_at, p_kind, p_content, p_sig, p_tags,
            CASE WHEN p_class = 3 THEN p_d END, p_expires_at, p_origin)
    ON CONFLICT (id) DO NOTHING;
    IF NOT FOUND THEN
        RETURN 'exists';
    END IF;
    INSERT INTO tag (id, name, value) SELECT p_id, n, v FROM unnest(p_tag_names, p_tag_values) AS t(n, v);
    IF p_class IN (1, 3) THEN
        -- What it replaces: the older versions, and an equally old one with a greater id.
        WITH gone AS (
            DELETE FROM event
            WHERE pubkey = p_pubkey AND kind = p_kind AND (p_class = 1 OR d = p_d)
              AND (created_at < p_created_at OR (created_at = p_created_at AND id > p_id))
            RETURNING id)
        DELETE FROM tag WHERE id IN (SELECT id FROM gone);
    END IF;
    IF p_kind = 5 THEN
        INSERT INTO deletion (target, pubkey, created_at, id)
        SELECT t, p_pubkey, p_created_at, p_id FROM unnest(p_del_ids || p_del_addresses) AS t
        ON CONFLICT DO NOTHING;
        -- Only the author's own events, never a deletion request nor a request to vanish.
        WITH gone AS (
            DELETE FROM event WHERE id = ANY (p_del_ids) AND pubkey = p_pubkey AND kind NOT IN (5, 62) RETURNING id)
        DELETE FROM tag WHERE id IN (SELECT id FROM gone);
        WITH gone AS (
            DELETE FROM event e USING unnest(p_del_kinds, p_del_ds) AS a(k, d)
            WHERE e.pubkey = p_pubkey AND e.kind = a.k AND e.created_at <= p_created_at
              AND (a.k < 30000 OR a.k >= 40000 OR e.d = a.d)
            RETURNING e.id)
        DELETE FROM tag WHERE id IN (SELECT id FROM gone);
    END IF;
    IF p_kind = 62 THEN
        INSERT INTO vanished (pubkey, until, id) VALUES (p_pubkey, p_created_at, p_id)
        ON CONFLICT (pubkey) DO UPDATE SET until = excluded.until, id = excluded.id
        WHERE excluded.until >= vanished.until;
        WITH gone AS (
            DELETE FROM event
            WHERE (pubkey = p_pubkey AND created_at <= p_created_at AND id <> p_id)
               OR (kind = 1059 AND created_at <= p_created_at
                   AND id IN (SELECT id FROM tag WHERE name = 'p' AND value = p_pubkey))
            RETURNING id),
        tags AS (DELETE FROM tag WHERE id IN (SELECT id FROM gone))
        DELETE FROM deletion WHERE id IN (SELECT id FROM gone);
    END IF;
    RETURN '';
END
$$;

-- Deletes at most p_batch events whose expiration is at or before p_now, with their rows.
-- Returns how many.
CREATE OR REPLACE FUNCTION pellmire_purge_expired(p_now bigint, p_batch integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    gone_ids text[];
BEGIN
    WITH gone AS (
        DELETE FROM event WHERE id IN (
            SELECT id FROM event WHERE expires_at <= p_now ORDER BY expires_at LIMIT p_batch
            FOR UPDATE SKIP LOCKED)
        RETURNING id)
    SELECT coalesce(array_agg(id), '{}') INTO gone_ids FROM gone;
    DELETE FROM tag WHERE id = ANY (gone_ids);
    DELETE FROM deletion WHERE id = ANY (gone_ids);
    RETURN cardinality(gone_ids);
END
$$;

-- NIP-50: the words of each searchable event, as the relay cuts and folds them
-- (src/nostr/search.h), repeats kept; a search matches the events whose words hold every term.
-- The relay writes them in the event's transaction; the foreign key takes them away with it.
-- Rebuilt by pellmire-admin reindex. (src/store/postgresql/pg_search.cpp holds the same, for
-- the upgrade from schema 1.)
CREATE TABLE IF NOT EXISTS event_search (
    event_id text COLLATE "C" PRIMARY KEY REFERENCES event (id) ON DELETE CASCADE,
    words    text[] NOT NULL
);
CREATE INDEX IF NOT EXISTS event_search_words ON event_search USING gin (words);

-- Deletes the events of p_ids that are stored, with their rows. Returns how many.
CREATE OR REPLACE FUNCTION pellmire_delete_events(p_ids text[])
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    gone_ids text[];
BEGIN
    WITH gone AS (DELETE FROM event WHERE id = ANY (p_ids) RETURNING id)
    SELECT coalesce(array_agg(id), '{}') INTO gone_ids FROM gone;
    DELETE FROM tag WHERE id = ANY (gone_ids);
    DELETE FROM deletion WHERE id = ANY (gone_ids);
    RETURN cardinality(gone_ids);
END
$$;

-- Deletes at most p_batch stored events that are banned or whose author is, with their rows,
-- through the primary key for each banned id and the author index for each banned pubkey: the
-- cost follows what is banned, not what is stored. Rows another transaction holds are left for
-- the next pass. Returns how many.
CREATE OR REPLACE FUNCTION pellmire_delete_banned(p_batch integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    ids text[];
BEGIN
    SELECT coalesce(array_agg(id), '{}') INTO ids FROM (
        SELECT e.id FROM moderation m JOIN event e ON e.id = m.value
        WHERE m.list = 'banned_event' LIMIT p_batch FOR UPDATE OF e SKIP LOCKED) AS banned;
    IF cardinality(ids) < p_batch THEN
        SELECT ids || coalesce(array_agg(id), '{}') INTO ids FROM (
            SELECT e.id FROM moderation m JOIN event e ON e.pubkey = m.value
            WHERE m.list = 'banned_pubkey' AND e.id <> ALL (ids)
            LIMIT p_batch - cardinality(ids) FOR UPDATE OF e SKIP LOCKED) AS banned;
    END IF;
    RETURN pellmire_delete_events(ids);
END
$$;

-- Every statement above may run again on a database of an older schema, making only what is
-- missing and replacing the functions: pellmire-admin upgrade runs this file whole as its step
-- from schema 2, 3 or 4 to 5 (src/admin/create.cpp). Keep it so.
-- The shape of this schema; pellmire-admin upgrade brings an older one to it.
INSERT INTO pellmire_meta (key, value) VALUES ('schema_version', '5')
ON CONFLICT (key) DO NOTHING;
