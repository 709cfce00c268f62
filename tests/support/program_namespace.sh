#!/usr/bin/env bash
# Runs a command the way the tests of the whole program need it: in a private network namespace
# (only loopback, brought up here) and with its temporary files on a file system of its own. The
# program starts a download only when the save folder's file system has room for the whole game
# package (9.50 GB by its built-in settings); what a shared disk has left at that moment must not
# decide a test. The file system only takes memory for what is written (the tests write a few
# MiB). KNBT_TEST_FS_SIZE gives another size (the size option of tmpfs; default 16g): tests of
# a full disk ask for a small one. Start it inside `unshare -rnm`.
set -euo pipefail
ip link set lo up
dir=$(mktemp -d)
mount -t tmpfs -o "size=${KNBT_TEST_FS_SIZE:-16g}" knbt-program-test "$dir"
status=0
TMPDIR=$dir "$@" || status=$?
umount -l "$dir" || true
rmdir "$dir" || true
exit "$status"
