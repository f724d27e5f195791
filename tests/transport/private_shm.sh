#!/bin/sh
# private_shm.sh PROGRAM [ARGS...]
# Runs the program in a mount namespace of its own whose /dev/shm is an empty
# tmpfs of mode 0755, as in a container where other accounts may not create
# names there. Exits 77 (skipped) with the reason where no such namespace can
# be made here.
if ! command -v unshare >/dev/null 2>&1; then
  echo "skipped: unshare is not installed"
  exit 77
fi
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no mount namespace can be made here (unshare -m needs root or CAP_SYS_ADMIN)"
  exit 77
fi
exec unshare -m --propagation private sh -c '
  if ! mount -t tmpfs -o mode=0755 tmpfs /dev/shm; then
    echo "skipped: no tmpfs can be mounted on /dev/shm here"
    exit 77
  fi
  exec "$@"' private_shm "$@"
