#!/usr/bin/env bash
# An editor session in a throwaway project: the repository is created with
# its first commit, and the panel shows it.
set -euo pipefail
host=${1:-build/bin/velto-host}
host=$(realpath "$host")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name "Ada Lovelace"
git config --global user.email "ada@example.com"
git config --global init.defaultBranch main

project="$work/rocket game"
echo "== velto-host \"$project\" (opens the project, shows the panel)"
"$host" "$project"
echo
echo "== git log in the project"
git -C "$project" log --format='%h %s (%an)'
