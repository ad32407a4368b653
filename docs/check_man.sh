#!/bin/sh
# Renders the manual page PAGE at 80 columns and fails when man or groff warns about it; exit 77
# (skipped) where man is not installed.
page=$1
command -v man >/dev/null 2>&1 || { echo "man is not installed: the page is not checked"; exit 77; }
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] && exit 0
printf '%s\n' "$warnings"
exit 1
