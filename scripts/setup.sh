#!/usr/bin/env bash
# System packages the build and the tests need (Debian). Safe to run again.
# Usage: scripts/setup.sh [--build]   (--build: the build's alone, for the main
# job: no test servers, no logins)
set -euo pipefail
only_build=false
[ "${1:-}" = --build ] && only_build=true
PKGS=(ccache liblz4-dev)
if ! $only_build; then
  PKGS+=(openssl tinyproxy postgresql default-jre-headless openssh-server)
  # message queues (broker_kit): the tests run a private RabbitMQ node
  PKGS+=(rabbitmq-server)
  # git (repo_kit): clones, pushes and the smart-HTTP test server (git http-backend)
  PKGS+=(git)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  # A freshly booted machine often runs its automatic updates just now: wait
  # for their package lock (with a limit) instead of failing at once.
  LOCK_WAIT=600
  APT=($SUDO apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT)
  if ! command -v fuser >/dev/null 2>&1; then
    echo "setup: apt-get waits up to $LOCK_WAIT s for the package lock if another package manager holds it"
  elif $SUDO fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; then
    echo "setup: another package manager holds the package lock; waiting for it (up to $LOCK_WAIT s)"
  fi
  "${APT[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq "${missing[@]}" >/dev/null
fi
$only_build && exit 0

# PostgreSQL refuses to run as root: test clusters belong to this login.
if [ "$(id -u)" = 0 ] && ! id kvtpg >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin kvtpg
fi

# The tunnel tests log in to a loopback sshd (started by the tests) as "ubuntu",
# a worker's login; "*" is no password, so only keys can log in.
if ! id ubuntu >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO useradd -m -s /bin/bash -p '*' ubuntu
fi
