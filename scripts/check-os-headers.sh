#!/usr/bin/env bash
# Fails when a source file outside the platform layer includes an operating-system header.
# Only zklib/platform/ and Carrover's one OS file pair (carrover/CarroverOS*) may include them,
# so that every system call has one place per system.
set -euo pipefail
cd "$(dirname "$0")/.."
# POSIX, Linux and Windows headers, by name or folder.
os_headers='(unistd|fcntl|poll|termios|pty|dirent|dlfcn|spawn|pthread|sched|signal|strings|syslog|pwd|grp|netdb|ifaddrs|utime|libgen|windows|winsock2?|ws2tcpip|ws2def|mswsock|iphlpapi|winioctl|winbase|winnt|winerror|winreg|winsvc|setupapi|shlobj|sddl|aclapi|io|direct|process|conio|tchar|mmsystem)\.h|(sys|arpa|netinet|net|linux|asm|asm-generic|bits)/'
bad=$(git ls-files --cached --others --exclude-standard '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  grep -v -E '^zklib/platform/|^carrover/CarroverOS[^/]*$' |
  xargs -r grep -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)" || true)
if [ -n "$bad" ]; then
  echo "OS headers outside zklib/platform/ (and carrover/CarroverOS*):" >&2
  echo "$bad" >&2
  exit 1
fi
