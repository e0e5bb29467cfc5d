#pragma once

// The sandbox of an isolated plug-in's process. The child applies it to itself after it has
// connected its channel to the host and before it opens the plug-in's library, so that nothing
// of the plug-in ever runs unconfined:
// - Landlock (when the kernel has it): the process reads its own library and what the dynamic
//   loader and libc need, and writes only plugin_data/<name>/ and its private temporary folder;
//   main/ (the account store and its secrets) and every other plug-in's files are out of reach.
//   From ABI 6 on it may also signal no process outside its sandbox (the host runs as the same
//   user) and reach no abstract Unix socket.
// - no new privileges, every capability dropped (a host run as root gives its child no root
//   powers beyond owning root's files), and a seccomp filter that refuses, with EPERM, the calls
//   that reach into other processes or the kernel (ptrace and process memory, mounts, modules,
//   kexec, bpf, perf events, keyrings, namespaces, io_uring) and new Unix sockets, by which it
//   could otherwise talk to main/control.sock; under Landlock ABI 1 and 2, which do not guard
//   it, also truncate(2) by name.
// The network stays open: plug-ins fetch things.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_reach.h"

namespace ruda::plugins {

struct SandboxRules {
  std::vector<std::filesystem::path> readable;  // read (and map) only
  std::vector<std::filesystem::path> writable;  // read, write, create, rename and remove
};

// What one isolated plug-in owns.
struct SandboxPlace {
  std::filesystem::path library;  // the working copy temp_plugin/<md5>.so the child opens
  std::filesystem::path data;     // plugin_data/<name>/
  std::filesystem::path temp;     // its private temporary folder (CreatePrivateTemp)
};

// The rules for one plug-in: its library, its two folders, and the system's files a dynamically
// linked library and libc read at run time (libraries, loader cache, locales, time zones,
// resolver and TLS configuration, /dev/null and the random devices, the process's own /proc
// entry). A path that does not exist on this system is left out when the rules are applied.
SandboxRules RulesFor(const SandboxPlace& place);

// The files the host may read and delete on the plug-in's behalf: those it can write itself
// (its data folder and its temporary folder), never what it may merely read.
support::FileReach ReachFor(const SandboxPlace& place);

// A fresh folder parent/plugin-XXXXXX, mode 0700, for one child process; the host makes it
// before starting the child (the child gets it as TMPDIR) and removes it with its contents when
// the child has ended. Empty on failure (errno set).
std::filesystem::path CreatePrivateTemp(const std::filesystem::path& parent);

// What ApplySandbox achieved. Every part is tried whatever another gave.
struct SandboxResult {
  bool landlock = false;        // the file rules are in force
  int landlock_abi = 0;         // the ABI version the kernel answered; 0 when it has none
  std::string landlock_reason;  // why not in force (UTF-8), e.g. "内核不支持Landlock（…）"
  bool seccomp = false;         // the system-call filter is in force
  std::string seccomp_reason;
  bool no_new_privileges = false;
  bool capabilities_dropped = false;  // none left in the effective, permitted or bounding set
};

// The Landlock ABI version the kernel offers (> 0), or <= 0 with errno set when it has none.
// Tests inject one that says no.
using LandlockProbe = int (*)();
int KernelLandlockAbi();

// Confines the calling process by rules. Call it while the process has one thread: Landlock binds
// the calling thread and those it starts later (the seccomp filter is synchronised to every
// thread). Cannot be undone. Never throws.
SandboxResult ApplySandbox(const SandboxRules& rules, LandlockProbe probe = KernelLandlockAbi);

// The run-log line's content for a result whose Landlock part failed: "" when it is in force.
std::string LandlockNotice(const SandboxResult& result);

}  // namespace ruda::plugins
