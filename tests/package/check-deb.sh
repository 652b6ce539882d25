#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what an install would put where,
# without installing it: its file list, its control data and maintainer scripts, and that the
# programs it holds run. Usage: check-deb.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/pellmire-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/out/pellmire_*.deb)"

listing="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for path in ./usr/bin/pellmire ./usr/bin/pellmire-admin ./usr/bin/pellmire-keys ./usr/share/pellmire/schema.sql \
            ./usr/lib/systemd/system/pellmire.service ./etc/pellmire/pellmire.toml; do
  grep -qx "$path" <<<"$listing" || fail "$path is not in the package"
done

dpkg-deb -e "$deb" "$work/control"
grep -q '^Depends:.*sqlite3' "$work/control/control" || fail "the package does not depend on sqlite3"
grep -q '^Depends:.*libsodium' "$work/control/control" || fail "the package does not depend on libsodium (pellmire-keys' ChaCha20)"
grep -qx '/etc/pellmire/pellmire.toml' "$work/control/conffiles" || fail "the configuration is not a conffile"
for script in postinst prerm postrm; do sh -n "$work/control/$script" || fail "$script does not parse"; done
# The relay is stopped before the database is upgraded and started after, and the configuration,
# which may hold a database password, is readable by the relay's group only.
postinst="$work/control/postinst"
line_of() { grep -n -m1 -e "$1" "$postinst" | cut -d: -f1; }
stop_at="$(line_of 'systemctl stop pellmire.service')"
upgrade_at="$(line_of 'pellmire-admin .* upgrade')"
start_at="$(line_of 'systemctl start pellmire.service')"
[ -n "$stop_at" ] && [ -n "$upgrade_at" ] && [ -n "$start_at" ] && [ "$stop_at" -lt "$upgrade_at" ] && [ "$upgrade_at" -lt "$start_at" ] \
  || fail "postinst does not stop the relay before the upgrade and start it after"
grep -q 'upgrade)' "$work/control/prerm" || fail "prerm does not stop the relay on an upgrade"
grep -q 'dpkg-statoverride --update --add root pellmire 0640 "$conf"' "$postinst" || fail "postinst does not make the configuration 0640 root:pellmire"
grep -q 'conf=/etc/pellmire/pellmire.toml' "$postinst" || fail "postinst does not name the packaged configuration"

dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/pellmire -c /etc/pellmire/pellmire.toml' "$work/root/usr/lib/systemd/system/pellmire.service" \
  || fail "the unit does not run the packaged binary on the packaged configuration"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$work/root/usr/lib/systemd/system/pellmire.service" \
  || fail "the unit has no ExecReload that sends SIGHUP"
# Under systemd the log goes to the journal, where colour codes are noise.
grep -qx 'color = "never"' "$work/root/etc/pellmire/pellmire.toml" || fail "the packaged configuration does not log without colour"
"$work/root/usr/bin/pellmire" --version | grep -q '^pellmire ' || fail "the packaged relay does not run"
# The packaged configuration is one the relay reads: it starts on it as far as the database.
mkdir -p "$work/run"
out="$(cd "$work/run" && "$work/root/usr/bin/pellmire" -c "$work/root/etc/pellmire/pellmire.toml" -p 1 2>&1 || true)"
grep -q 'Failed to initialize database' <<<"$out" || fail "the packaged configuration does not read: $out"
# Read whole before matching: grep -q leaves at its match, and the rest of the help would then meet a
# closed pipe, which pipefail counts as the tool failing.
admin_help="$("$work/root/usr/bin/pellmire-admin" --help)" || fail "the packaged pellmire-admin does not run"
grep -q 'upgrade' <<<"$admin_help" || fail "the packaged pellmire-admin does not run"
keys_out="$(echo 'leader monkey parrot ring guide accident before fence cannon height naive bean' \
  | "$work/root/usr/bin/pellmire-keys" from-mnemonic)" || fail "the packaged pellmire-keys does not run"
grep -qx 'npub: npub1zutzeysacnf9rru6zqwmxd54mud0k44tst6l70ja5mhv8jjumytsd2x7nu' <<<"$keys_out" \
  || fail "the packaged pellmire-keys does not run"
echo "check-deb: $(basename "$deb") holds what it should"
