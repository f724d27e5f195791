#!/usr/bin/env bash
# Starts or stops a private pcscd with one virtual reader "Vorsan Demlon"
# (vsmartcard vpcd) and simcardd attached to it.
#
#   pcscd_fixture.sh start DIR SIMCARDD [ARG...]   DIR gets conf/, run/pcscd.comm, card.state, *.pid, *.log,
#                                                 port; ARGs go to simcardd
#   pcscd_fixture.sh stop DIR
#   pcscd_fixture.sh stop-key DIR / start-key DIR  take the key out of the reader / put it back
#
# pcscd is handed its listening socket DIR/run/pcscd.comm the way systemd's
# socket activation does (LISTEN_FDS), so each fixture has a socket path of its
# own whatever folder pcscd was built with, and clients reach it with
# PCSCLITE_CSOCK_NAME=DIR/run/pcscd.comm. Where a mount namespace can be made,
# pcscd runs in one with DIR/run over /run/pcscd, so that its pid file stays
# in DIR/run too; where none can be made (a container, a chroot) it writes
# /run/pcscd/pcscd.pid if that folder exists, and removes it when it ends.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

stop_pid() {  # stop_pid FILE: ends the process whose id FILE holds
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  rm -f "$f"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

find_driver() {
  local p
  for p in /usr/lib/pcsc/drivers/serial/libifdvpcd.so /usr/lib/*/pcsc/drivers/serial/libifdvpcd.so; do
    [ -e "$p" ] && { echo "$p"; return 0; }
  done
  p=$(dpkg -L vsmartcard-vpcd 2>/dev/null | grep -m1 'libifdvpcd\.so$' || true)
  [ -n "$p" ] && { echo "$p"; return 0; }
  echo "pcscd_fixture: vpcd driver not found (package vsmartcard-vpcd)" >&2
  return 1
}

# listen_exec SOCKET CMD...: listens on the unix socket SOCKET, then runs CMD
# in place of itself with the socket as descriptor 3 (LISTEN_FDS=1).
listen_exec() {
  exec perl -MSocket -MPOSIX -MFcntl -e '
    my $path = shift;
    length($path) < 108 or die "pcscd_fixture: socket path over 107 bytes: $path\n";
    unlink $path;
    socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "pcscd_fixture: socket: $!\n";
    bind($s, pack_sockaddr_un($path)) or die "pcscd_fixture: bind $path: $!\n";
    listen($s, SOMAXCONN) or die "pcscd_fixture: listen on $path: $!\n";
    if (fileno($s) == 3) { fcntl($s, F_SETFD, 0) or die "pcscd_fixture: fcntl: $!\n"; }
    else { defined POSIX::dup2(fileno($s), 3) or die "pcscd_fixture: dup2: $!\n"; }
    $ENV{LISTEN_FDS} = 1;
    $ENV{LISTEN_PID} = $$;
    delete $ENV{LISTEN_FDNAMES};
    exec { $ARGV[0] } @ARGV or die "pcscd_fixture: cannot run $ARGV[0]: $!\n";
  ' "$@"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_key() {  # start_key DIR: simcardd as the last start ran it, until it is attached
  local dir=$1
  setsid "$(cat "$dir/simcardd.cmd")" $(cat "$dir/simcardd.args") --state "$dir/card.state" --port "$(cat "$dir/port")" \
    >> "$dir/simcardd.log" 2>&1 < /dev/null &
  echo $! > "$dir/simcardd.pid"
  local n0
  n0=$(grep -c connected "$dir/simcardd.log" 2>/dev/null || true)
  for _ in $(seq 100); do
    [ "$(grep -c connected "$dir/simcardd.log" 2>/dev/null || true)" -gt "${n0:-0}" ] && return 0
    kill -0 "$(cat "$dir/simcardd.pid")" 2>/dev/null || break
    kill -0 "$(cat "$dir/pcscd.pid" 2>/dev/null)" 2>/dev/null || { echo "pcscd_fixture: pcscd ended" >&2; break; }
    grep -q "Address already in use" "$dir/pcscd.log" 2>/dev/null && break
    sleep 0.1
  done
  echo "pcscd_fixture: simcardd did not attach" >&2
  cat "$dir/simcardd.log" "$dir/pcscd.log" >&2
  return 1
}

case "$cmd" in
stop-key)
  stop_pid "$dir/simcardd.pid"
  ;;
start-key)
  start_key "$dir"
  ;;
stop)
  stop_pid "$dir/simcardd.pid"
  stop_pid "$dir/pcscd.pid"
  ;;
start)
  simcardd=${3:?simcardd path}
  shift 3
  # A port that looked free can still be taken before vpcd binds it (another
  # test's listener, a connection's local port); then the reader never opens.
  # Each attempt takes a new port.
  for attempt in 1 2 3 4 5; do
    if "$0" start-once "$dir" "$simcardd" "$@"; then exit 0; fi
    grep -q "Address already in use" "$dir/pcscd.log" 2>/dev/null || exit 1
    echo "pcscd_fixture: port taken (attempt $attempt)" >&2
  done
  echo "pcscd_fixture: every port tried was taken" >&2
  exit 1
  ;;
start-once)
  simcardd=${3:?simcardd path}
  shift 3
  "$0" stop "$dir" || true
  command -v pcscd >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  for tool in pcscd perl setsid; do
    command -v "$tool" >/dev/null || { echo "pcscd_fixture: $tool not found" >&2; exit 1; }
  done
  driver=$(find_driver)
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/run"
  # vpcd opens two slots, on the port and the one after it. Ports are taken
  # below the kernel's range for connections' local ports, which busy tests
  # fill quickly.
  eph_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  top=$(( eph_low > 12000 ? eph_low - 2 : 30000 ))
  port=""
  for _ in $(seq 50); do
    p=$((10000 + RANDOM % (top - 10000)))
    if port_free "$p" && port_free $((p + 1)); then port=$p; break; fi
  done
  [ -n "$port" ] || { echo "pcscd_fixture: no free port" >&2; exit 1; }
  echo "$port" > "$dir/port"
  cat > "$dir/conf/vorsan-demlon" <<CONF
FRIENDLYNAME "Vorsan Demlon"
DEVICENAME   /dev/null:$port
LIBPATH      $driver
CHANNELID    $port
CONF
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount --propagation private)
  else
    ns=(unshare --user --map-root-user --mount --propagation private)
  fi
  # The function reaches the started shells through the environment.
  export -f listen_exec
  if "${ns[@]}" true 2>/dev/null; then
    setsid "${ns[@]}" bash -c '
      if [ -d /run/pcscd ]; then mount --bind "$1/run" /run/pcscd || exit 1; fi
      listen_exec "$1/run/pcscd.comm" pcscd --foreground --config "$1/conf"' \
      bash "$dir" > "$dir/pcscd.log" 2>&1 < /dev/null &
  else
    echo "pcscd_fixture: no mount namespace here; pcscd runs without one" >&2
    setsid bash -c 'listen_exec "$1/run/pcscd.comm" pcscd --foreground --config "$1/conf"' \
      bash "$dir" > "$dir/pcscd.log" 2>&1 < /dev/null &
  fi
  echo $! > "$dir/pcscd.pid"
  for _ in $(seq 100); do
    [ -S "$dir/run/pcscd.comm" ] && break
    kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -S "$dir/run/pcscd.comm" ] || ! kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null; then
    echo "pcscd_fixture: pcscd did not start; its output:" >&2
    cat "$dir/pcscd.log" >&2
    "$0" stop "$dir" || true
    exit 1
  fi
  echo "$simcardd" > "$dir/simcardd.cmd"
  echo "$*" > "$dir/simcardd.args"
  : > "$dir/simcardd.log"
  start_key "$dir"
  ;;
*)
  echo "usage: $0 start DIR SIMCARDD [ARG...] | stop DIR | stop-key DIR | start-key DIR" >&2
  exit 2
  ;;
esac
