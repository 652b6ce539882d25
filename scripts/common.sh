# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

PACKAGES=(build-essential cmake pkg-config
  libwebsockets-dev libwebsockets-evlib-ev libev-dev libcjson-dev libsqlite3-dev sqlite3 libsecp256k1-dev
  libutf8proc-dev libtomlplusplus-dev libsodium-dev libpq-dev)
# chromium: the end-to-end tests drive the relay's page and console in it (headless).
TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev clang libclang-rt-dev openssl chromium)
# The PostgreSQL store's tests start servers of their own; without them those tests skip.
POSTGRESQL_TEST_PACKAGES=(postgresql)
CLUSTER_TEST_PACKAGES=(iproute2 nftables)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing PACKAGES...: installs the ones that are missing; fails when that fails.
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ! command -v node >/dev/null 2>&1 && [ "${NEED_NODE:-0}" = 1 ]; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# build DIR [cmake options...]
build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j"$JOBS"
}
