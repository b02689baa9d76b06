#!/bin/sh
# Runs log_e2e.py --full-disk in a user and mount namespace of its own, where it may mount a
# small tmpfs without privilege and leaves nothing mounted. Exit 77 (skipped) where namespaces
# are not allowed.
unshare -Urm true 2>/dev/null || { echo "no user namespaces here: skipped"; exit 77; }
exec unshare -Urm "$@"
