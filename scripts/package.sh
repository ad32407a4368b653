#!/usr/bin/env bash
# Builds the Debian package build-package/hourledger-migrate_<version>_<arch>.deb from migrate of
# build/, the tree scripts/test.sh builds and tests (configured and built here the same way when it
# is missing or stale), installed by `cmake --install` (which strips it) under /usr into a staging
# tree, with its manual page compressed, its bash completion, the copyright file and changelog,
# and a dependency on the libpq5 and libc the binary was linked against (dpkg-shlibdeps). lintian
# checks the package and must report no error; it is installed when missing where apt may install,
# else the check is skipped with a message. The version is the one the build sets (project() in
# CMakeLists.txt), as `migrate -version` prints it.
#
# --test: then installs the package with dpkg -i, runs `migrate -version` and `man migrate` from
# the installed files, completes `migrate -dr` in a bash with bash-completion, removes the package
# and checks that nothing of it is left. Skipped with a
# message where dpkg is missing, where neither root nor sudo may install, or when a package of
# that name is installed already (it is left alone). Environment: PACKAGE_MAINTAINER (the
# Maintainer field).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

test_install=false
case "${1:-}" in
  "") ;;
  --test) test_install=true ;;
  *) die "usage: ${0##*/} [--test]" ;;
esac

name=hourledger-migrate
maintainer=${PACKAGE_MAINTAINER:-hourledger developers <developers@hourledger.invalid>}
tree=$repo/build
out=$repo/build-package

if ! command -v dpkg-deb >/dev/null; then
  $test_install || die "dpkg-deb not found: a Debian package needs the dpkg tools"
  note "dpkg not found: the package test is skipped"
  exit 0
fi
HL_PACKAGES+=(dpkg-dev)
$test_install && HL_PACKAGES+=(man-db bash-completion)
ensure_packages
# lintian is wanted, not needed: installed where apt may install, else its check is skipped.
if ! command -v lintian >/dev/null; then
  if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
    (HL_PACKAGES=(lintian) && ensure_packages) || note "lintian could not be installed"
  fi
fi

configure_tree "$tree" "$repo" "$HL_PLAIN_FLAGS" -DKILN_SANITIZE= >/dev/null
cmake --build "$tree" -j"$(fitting_jobs 1024)" --target migrate
version_text=$("$tree/cmd/migrate/migrate" -version)
version=$(sed -n 's/^migrate //p' <<<"$version_text")
commit=$(sed -n 's/^commit //p' <<<"$version_text")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "migrate -version printed no version"
arch=$(dpkg --print-architecture)
deb=$out/${name}_${version}_${arch}.deb

stage=$out/stage
rm -rf "$stage"
mkdir -p "$out"
DESTDIR=$stage cmake --install "$tree" --prefix /usr >/dev/null
gzip -9n "$stage/usr/share/man/man1/migrate.1"
doc=$stage/usr/share/doc/$name
mkdir -p "$doc" "$stage/DEBIAN"
# The commit's own date, so that the same commit gives the same changelog.
changed=$(git -C "$repo" log -1 --format=%aD 2>/dev/null || date -R)
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $name

Files: *
Copyright: $(date -d "$changed" +%Y) the hourledger developers
License: hourledger
 This package is built from the hourledger repository; it may be used and
 passed on as that repository's terms allow.
EOF
gzip -9n >"$doc/changelog.gz" <<EOF
$name ($version) unstable; urgency=medium

  * migrate $version, built from commit $commit.

 -- $maintainer  $changed
EOF

# dpkg-shlibdeps reads the package names from a debian/control of its own.
shlibs=$(mktemp -d)
trap 'rm -rf "$shlibs"' EXIT
mkdir "$shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/migrate" | sed -n 's/^shlibs:Depends=//p')
grep -q 'libpq5' <<<"$depends" || die "dpkg-shlibdeps found no libpq5 dependency: $depends"

cat >"$stage/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: database
Priority: optional
Description: schema migration command of the hourledger service
 migrate brings the PostgreSQL database of the hourledger time-tracking
 service into line with the service's entities: it creates missing tables,
 columns, indexes and constraints and alters changed columns, and never
 drops or renames a table or a column. It can plan the changes without
 making them, as SQL or JSON, and tell whether a database is up to date.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/usr/bin/migrate"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
note "built $deb (Depends: $depends)"

if command -v lintian >/dev/null; then
  lintian_status=0
  findings=$(lintian --fail-on error --display-info "$deb" 2>&1) || lintian_status=$?
  # Its remark about running as root is no finding about the package.
  grep -v '^running with root privileges' <<<"$findings" | sed "s/^/${0##*\/}: lintian: /" >&2 || true
  [ "$lintian_status" -eq 0 ] || die "lintian reports errors in $deb"
else
  note "lintian is not installed and could not be: the package was NOT checked with lintian"
fi
$test_install || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
    note "neither root nor sudo without a password: the package is built but not installed"
    exit 0
  fi
  sudo=(sudo -n)
fi
if [ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)" = installed ]; then
  note "$name is installed on this machine already: left alone, the install test is skipped"
  exit 0
fi

completion=/usr/share/bash-completion/completions/migrate
installed=(/usr/bin/migrate /usr/share/man/man1/migrate.1.gz "$completion" "/usr/share/doc/$name")
# The package is removed again however the test ends.
trap '"${sudo[@]}" dpkg --purge "$name" >/dev/null 2>&1 || true; rm -rf "$shlibs"' EXIT
"${sudo[@]}" dpkg -i "$deb" >/dev/null
[ "$(/usr/bin/migrate -version | head -n 1)" = "migrate $version" ] || die "the installed migrate -version is wrong"
# Minimal Debian images tell dpkg to leave manual pages out of every package it installs.
if grep -qsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  note "dpkg leaves manual pages out on this machine (/etc/dpkg/dpkg.cfg.d): man migrate is not tried"
else
  [ "$(man -w migrate)" = /usr/share/man/man1/migrate.1.gz ] || die "man finds another page: $(man -w migrate)"
  warnings=$(MANWIDTH=80 man --warnings migrate 2>&1 >/dev/null) || die "man migrate failed: $warnings"
  [ -z "$warnings" ] || die "man migrate warns: $warnings"
  MANWIDTH=80 man migrate 2>/dev/null | grep -q '^EXIT STATUS' || die "man migrate shows no EXIT STATUS section"
fi
# bash-completion loads the package's completion for migrate on first use, as an interactive bash would.
completed=$(bash --norc --noprofile -c '. /usr/share/bash-completion/bash_completion
  COMP_WORDS=(migrate -dr) COMP_CWORD=1 COMP_LINE="migrate -dr" COMP_POINT=11
  __load_completion migrate || exit 1
  function=$(complete -p migrate | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
  "$function" migrate -dr migrate
  printf "%s\n" "${COMPREPLY[@]}"' 2>&1) || die "bash-completion has no completion for migrate: $completed"
# -dr begins -drop_db as well: both are offered.
grep -qx -- -dry_run <<<"$completed" || die "migrate -dr completes to '$completed', without -dry_run"
"${sudo[@]}" dpkg --purge "$name" >/dev/null
for path in "${installed[@]}"; do
  [ ! -e "$path" ] || die "$path is left after the package was removed"
done
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
case $status in
  "" | not-installed) ;;
  *) die "dpkg still lists $name after its removal" ;;
esac
note "$deb installs, runs -version and man migrate, completes migrate -dr, and removes cleanly"
