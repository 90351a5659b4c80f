#!/usr/bin/env bash
# A whole editor session through velto-host: a change committed and pushed to
# a remote, a colleague's commit (made with git in a second clone) pulled back
# and merged, the merge committed and pushed. Everything happens in a
# temporary folder with its own HOME; nothing outside it is read or changed.
#
# Usage: scripts/demo-session.sh [PATH/TO/velto-host]   (default: build/bin/velto-host)
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host="${1:-$repo_root/build/bin/velto-host}"
case "$host" in /*) ;; *) host="$PWD/$host" ;; esac
if [[ ! -x "$host" ]]; then
    echo "demo-session: no velto-host at $host (build first, or pass its path)" >&2
    exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velto-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# An isolated Git identity and configuration.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 LC_ALL=C TZ=UTC
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_CONFIG_GLOBAL SSH_AUTH_SOCK
mkdir -p "$HOME"
cat > "$HOME/.gitconfig" <<'CONFIG'
[user]
	name = Ada Developer
	email = ada@example.invalid
[init]
	defaultBranch = main
CONFIG

section() { printf '\n=== %s\n' "$*"; }
# Runs one editor session on the project: one JSON call per line on stdin.
# velto-host exits with 1 when a call showed a pop-up, as a pull that leaves
# a merge to commit does; the caller says which status it expects.
editor() {
    local expected="$1" status=0
    "$host" "$work/game" - || status=$?
    if [[ "$status" != "$expected" ]]; then
        echo "demo-session: velto-host exited with $status, expected $expected" >&2
        exit 1
    fi
}

git init -q --bare remote.git
mkdir game
printf 'extends Node\n\nvar speed = 10\n' > game/player.vt

section "Editor: add the remote, commit the player, push"
editor 0 <<CALLS
["_create_remote", "origin", "$work/remote.git"]
["_get_remotes"]
["_stage_file", ".gitignore"]
["_stage_file", ".gitattributes"]
["_stage_file", "player.vt"]
["_commit", "Add the player"]
["_push", "origin", false]
CALLS

section "Colleague (git, second clone): add a level and push"
git clone -q remote.git colleague
printf 'level one\n' > colleague/level1.txt
git -C colleague add level1.txt
git -C colleague -c user.name="Bo Colleague" -c user.email=bo@example.invalid \
    commit -q -m "Add the first level"
git -C colleague push -q origin main
git -C colleague log --oneline -1

# Meanwhile in the editor the player got faster.
sed -i 's/speed = 10/speed = 25/' game/player.vt

section "Editor: commit locally, pull the colleague's commit, commit the merge, push"
editor 1 <<'CALLS'
["_stage_file", "player.vt"]
["_commit", "Faster player"]
["_pull", "origin"]
["_commit", "Merge the colleague's level"]
["_push", "origin", false]
CALLS

section "Checked with git"
git -C game log --graph --format='%h %s (%an)' main
local_head="$(git -C game rev-parse HEAD)"
remote_head="$(git -C remote.git rev-parse main)"
parents="$(git -C game rev-list --parents -n 1 HEAD | wc -w)"
test "$local_head" = "$remote_head" || { echo "remote main differs from the editor's HEAD" >&2; exit 1; }
test "$parents" -eq 3 || { echo "HEAD is not a merge commit" >&2; exit 1; }
test -f game/level1.txt || { echo "the colleague's level is missing" >&2; exit 1; }
test -z "$(git -C game status --porcelain)" || { echo "the working tree is not clean" >&2; exit 1; }
git -C remote.git fsck --no-progress --no-dangling
echo "remote main = editor HEAD = $(git -C game rev-parse --short HEAD), a merge of two parents"
