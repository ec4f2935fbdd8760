#!/usr/bin/env bash
# System packages the build and the tests need (Debian). Safe to run again.
# Usage: scripts/setup.sh [--build]   (--build: the build's alone, for the main
# job: no test servers, no logins)
# The build's tools are looked for where the build looks for them (the search
# path, the python3 that makes .venv); what is missing is installed with
# apt-get, and what apt-get cannot bring ends the set-up with one line.
set -euo pipefail
only_build=false
[ "${1:-}" = --build ] && only_build=true
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

# Prints "<Debian package>:<what the build needs>" for each missing tool.
build_gaps() {
  if ! command -v python3 >/dev/null 2>&1 ||
    ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
    echo "python3 python3-dev python3-venv:Python 3.10 or later (python3) with its headers and venv"
  else
    python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
      echo "python3-dev:the Python headers (Python.h) of $(command -v python3)"
    # Debian's python3 makes virtual environments only with its ensurepip.
    python3 -c 'import ensurepip, venv' 2>/dev/null || echo "python3-venv:python3 -m venv"
  fi
  local version
  version=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p') || true
  if [ -z "$version" ] || [ "$(printf '%s\n' 3.18 "$version" | sort -V | head -n1)" != 3.18 ]; then
    echo "cmake:CMake 3.18 or later (cmake)"
  fi
  # The compiler CMake picks: $CXX, else the first of these on the search path.
  local cxx=${CXX:-}
  if [ -z "$cxx" ]; then
    for cxx in c++ g++ clang++ ""; do
      [ -n "$cxx" ] && command -v "$cxx" >/dev/null 2>&1 && break
    done
  fi
  if [ -z "$cxx" ] || ! printf '#include <coroutine>\n#include <concepts>\n' |
    "$cxx" -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1; then
    echo "g++:a C++20 compiler (g++ 11 or later)"
  fi
  command -v ninja >/dev/null 2>&1 || echo "ninja-build:ninja"
  command -v ccache >/dev/null 2>&1 || echo "ccache:ccache"
  dpkg -s liblz4-dev >/dev/null 2>&1 || echo "liblz4-dev:the LZ4 library's headers (liblz4-dev)"
  dpkg -s zlib1g-dev >/dev/null 2>&1 || echo "zlib1g-dev:zlib's headers (zlib1g-dev)"
  dpkg -s libisal-dev >/dev/null 2>&1 || echo "libisal-dev:ISA-L's headers (libisal-dev)"
}

gaps=$(build_gaps)
missing=()
for gap in $(printf '%s\n' "$gaps" | cut -d: -f1); do missing+=("$gap"); done
for_tests=()
if ! $only_build; then
  PKGS=(openssl tinyproxy postgresql default-jre-headless openssh-server)
  # message queues (broker_kit): the tests run a private RabbitMQ node
  PKGS+=(rabbitmq-server)
  # git (repo_kit): clones, pushes and the smart-HTTP test server (git http-backend)
  PKGS+=(git)
  # node: pyright, one of the type checkers that read the package's stubs
  PKGS+=(nodejs)
  # chromium: profile reports opened in a real (headless) browser
  PKGS+=(chromium)
  for p in "${PKGS[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || for_tests+=("$p")
  done
  missing+=(${for_tests[@]+"${for_tests[@]}"})
fi

# What keeps apt-get from installing, if anything: no apt-get, no way to be
# root, or its failure (no network to the package mirror, no root).
cannot=""
if [ ${#missing[@]} -gt 0 ] && ! command -v apt-get >/dev/null 2>&1; then
  cannot="this machine has no apt-get"
elif [ ${#missing[@]} -gt 0 ] && [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
  cannot="apt-get needs root, and this machine has no sudo"
elif [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing with apt-get: ${missing[*]}"
  # A freshly booted machine often runs its automatic updates just now: wait
  # for their package lock (with a limit) instead of failing at once.
  LOCK_WAIT=600
  APT=($SUDO apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT)
  if ! command -v fuser >/dev/null 2>&1; then
    echo "setup: apt-get waits up to $LOCK_WAIT s for the package lock if another package manager holds it"
  elif $SUDO fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; then
    echo "setup: another package manager holds the package lock; waiting for it (up to $LOCK_WAIT s)"
  fi
  # A failed update (one mirror out of reach) may leave lists that still serve
  # the install; what is still missing is told after apt-get's own lines.
  status=0
  "${APT[@]}" update -qq || status=$?
  DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq "${missing[@]}" >/dev/null || status=$?
  [ $status = 0 ] || cannot="apt-get failed (status $status)"
  hash -r
  gaps=$(build_gaps)
  still=()
  for p in ${for_tests[@]+"${for_tests[@]}"}; do
    dpkg -s "$p" >/dev/null 2>&1 || still+=("$p")
  done
  for_tests=(${still[@]+"${still[@]}"})
fi

# One line: what is still missing, and how to get it. $1: the Debian
# packages; $2: how many things are missing.
how() {
  local them=it
  [ "$2" -gt 1 ] && them=them
  if [ -z "$cannot" ]; then
    echo ", which apt-get install $1 did not bring; install $them another way, then run this again"
  elif command -v apt-get >/dev/null 2>&1; then
    echo ": $cannot; install the Debian packages as root (apt-get install $1), then run this again"
  else
    echo ": $cannot; install $them (on Debian the packages $1), then run this again"
  fi
}
if [ -n "$gaps" ]; then
  needs=$(printf '%s\n' "$gaps" | cut -d: -f2- | paste -sd';' - | sed 's/;/; /g')
  packages=$(printf '%s\n' "$gaps" | cut -d: -f1 | paste -sd' ' -)
  echo "setup: the build needs $needs$(how "$packages" "$(printf '%s\n' "$gaps" | wc -l)")" >&2
  exit 1
fi
$only_build && exit 0
if [ ${#for_tests[@]} -gt 0 ]; then
  echo "setup: the tests need the Debian packages ${for_tests[*]}$(how "${for_tests[*]}" ${#for_tests[@]})" >&2
  exit 1
fi

# PostgreSQL refuses to run as root: test clusters belong to this login.
if [ "$(id -u)" = 0 ] && ! id kvtpg >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin kvtpg
fi

# The tunnel tests log in to a loopback sshd (started by the tests) as "ubuntu",
# a worker's login; "*" is no password, so only keys can log in.
if ! id ubuntu >/dev/null 2>&1; then
  $SUDO useradd -m -s /bin/bash -p '*' ubuntu
fi
