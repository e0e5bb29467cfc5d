#include "plugins/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "support/unique_fd.h"

namespace ruda::plugins {
namespace {

namespace fs = std::filesystem;
using support::UniqueFd;

// Landlock's access rights by the ABI version that brought them, spelt out here so that the
// rights of a kernel newer than the build's headers are still handled.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kAbi1Rights = (1ULL << 13) - 1;  // execute … make symlink
constexpr std::uint64_t kRefer = 1ULL << 13;             // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;          // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;          // ABI 5
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
// ABI 6: no signals to, and no abstract Unix sockets of, processes outside the sandbox.
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute as the newest kernels read it; older ones are given a shorter prefix.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

std::uint64_t HandledRights(int abi) {
  std::uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

std::size_t AttrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  // The network rights stay unhandled (the network stays open), but ABI 4 and 5 know the field.
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// One rule: path and what lies beneath it get the wanted rights the kernel handles (a file only
// those a file can have). A path missing on this system gives no rule.
void AddRule(int ruleset, const fs::path& path, std::uint64_t wanted) {
  const UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target.ok()) return;
  struct stat info {};
  if (::fstat(target.get(), &info) != 0) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = S_ISDIR(info.st_mode) ? wanted : wanted & kFileRights;
  rule.parent_fd = target.get();
  if (rule.allowed_access == 0) return;
  ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
}

void ApplyLandlock(const SandboxRules& rules, LandlockProbe probe, SandboxResult& result) {
  const int abi = probe();
  if (abi <= 0) {
    const int error = errno;
    result.landlock_reason =
        (error == EOPNOTSUPP ? "内核的Landlock已关闭（" : "内核不支持Landlock（") +
        ErrnoText(error) + "）";
    return;
  }
  result.landlock_abi = abi;
  const std::uint64_t handled = HandledRights(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  const UniqueFd ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, AttrSize(abi), 0)));
  if (!ruleset.ok()) {
    result.landlock_reason = "Landlock规则集无法建立（" + ErrnoText(errno) + "）";
    return;
  }
  for (const fs::path& path : rules.readable) {
    AddRule(ruleset.get(), path, (kReadFile | kReadDir) & handled);
  }
  // Devices are nobody's business here.
  for (const fs::path& path : rules.writable) {
    AddRule(ruleset.get(), path, handled & ~(kExecute | kMakeChar | kMakeBlock));
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    result.landlock_reason = "Landlock无法生效（" + ErrnoText(errno) + "）";
    return;
  }
  result.landlock = true;
}

// Root's powers go, so that a host run as root hands its child none: no capability in any set,
// and none to regain by executing a program (securebits, where the process may still set them).
bool DropCapabilities() {
  ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                 SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const __user_cap_data_struct& word : data) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
  }
  return true;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter: its numbers would be another machine's
#endif

// Calls that reach into other processes (ptrace, their memory, their descriptors) or change the
// kernel or the system (mounts, modules, kexec, bpf, perf events, keyrings, namespaces, swap,
// reboot, io_uring, whose operations pass by this filter). They fail with EPERM, so a plug-in that
// probes goes on.
constexpr long kDeniedCalls[] = {
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kcmp,
    SYS_pidfd_getfd,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_move_mount,
    SYS_open_tree,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_mount_setattr,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_acct,
    SYS_add_key,
    SYS_request_key,
    SYS_keyctl,
    SYS_userfaultfd,
    SYS_open_by_handle_at,
    SYS_unshare,
    SYS_setns,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_quotactl,
    SYS_syslog,
#if defined(__x86_64__)
    SYS_iopl,
    SYS_ioperm,
    SYS_uselib,
#endif
};
// clone may not make namespaces either (a time namespace needs clone3 or unshare, both refused;
// in clone's flags that bit belongs to the exit signal).
constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                          CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                          CLONE_NEWNET;

sock_filter Op(std::uint16_t code, std::uint32_t k, std::uint8_t if_true = 0,
               std::uint8_t if_false = 0) {
  return {code, if_true, if_false, k};
}

// deny_truncate: refuse truncate(2) by path, which Landlock guards only from ABI 3 on (before,
// a file outside the rules could be emptied by name; ftruncate of an opened file stays).
std::vector<sock_filter> FilterProgram(bool deny_truncate) {
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  constexpr std::uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
  constexpr std::uint16_t kIs = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr std::uint16_t kReturn = BPF_RET | BPF_K;
  // The low word of argument 0 (both machines are little-endian).
  constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);
  std::vector<sock_filter> program = {
      Op(kLoad, offsetof(seccomp_data, arch)),
      Op(kIs, kAuditArch, 1, 0),
      Op(kReturn, kDeny),
      Op(kLoad, offsetof(seccomp_data, nr)),
  };
#if defined(__x86_64__)
  // The x32 numbering would dodge every number below.
  program.push_back(Op(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  program.push_back(Op(kReturn, kDeny));
#endif
  for (const long call : kDeniedCalls) {
    program.push_back(Op(kIs, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(Op(kReturn, kDeny));
  }
  if (deny_truncate) {
    program.push_back(Op(kIs, SYS_truncate, 0, 1));
    program.push_back(Op(kReturn, kDeny));
  }
  // clone3 hides its flags behind a pointer; "not implemented" makes libc fall back to clone.
  program.push_back(Op(kIs, SYS_clone3, 0, 1));
  program.push_back(Op(kReturn, SECCOMP_RET_ERRNO | ENOSYS));
  // Argument tests: the number, then the argument, then deny or allow.
  const auto argument_test = [&](long call, std::uint16_t test, std::uint32_t value) {
    program.push_back(Op(kIs, static_cast<std::uint32_t>(call), 0, 4));
    program.push_back(Op(kLoad, kFirstArgument));
    program.push_back(Op(BPF_JMP | test | BPF_K, value, 0, 1));
    program.push_back(Op(kReturn, kDeny));
    program.push_back(Op(kReturn, SECCOMP_RET_ALLOW));
  };
  argument_test(SYS_clone, BPF_JSET, kNamespaceFlags);
  // A new Unix socket could reach main/control.sock, which Landlock does not guard; the channel
  // to the host is connected before the sandbox is applied.
  argument_test(SYS_socket, BPF_JEQ, AF_UNIX);
  program.push_back(Op(kReturn, SECCOMP_RET_ALLOW));
  return program;
}

void ApplySeccomp(SandboxResult& result) {
  const bool deny_truncate = result.landlock && result.landlock_abi < 3;
  if (kAuditArch == 0) {
    result.seccomp_reason = "这个处理器架构没有系统调用过滤";
    return;
  }
  std::vector<sock_filter> program = FilterProgram(deny_truncate);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0) {
    result.seccomp_reason = "系统调用过滤无法生效（" + ErrnoText(errno) + "）";
    return;
  }
  result.seccomp = true;
}

// What a dynamically linked library and libc read while they run: shared objects, the loader's
// cache, locales and character sets, time zones, name resolution and TLS trust.
constexpr const char* kSystemReadable[] = {
    "/lib",
    "/lib64",
    "/usr/lib",
    "/usr/lib64",
    "/usr/local/lib",
    "/etc/ld.so.cache",
    "/usr/share/locale",
    "/usr/share/zoneinfo",
    "/etc/localtime",
    "/etc/nsswitch.conf",
    "/etc/host.conf",
    "/etc/hosts",
    "/etc/resolv.conf",
    "/etc/gai.conf",
    "/etc/services",
    "/etc/protocols",
    // Trust anchors and the TLS configuration; never /etc/ssl/private.
    "/etc/ssl/certs",
    "/etc/ssl/openssl.cnf",
    "/usr/share/ca-certificates",
    "/dev/urandom",
    "/dev/random",
    // The process's own entry (its maps, fds, status), bound to this process when applied.
    "/proc/self",
    // The processor count libc reports.
    "/sys/devices/system/cpu",
};

}  // namespace

SandboxRules RulesFor(const SandboxPlace& place) {
  SandboxRules rules;
  rules.readable.assign(std::begin(kSystemReadable), std::end(kSystemReadable));
  rules.readable.push_back(place.library);
  rules.writable = {"/dev/null", place.data, place.temp};
  return rules;
}

support::FileReach ReachFor(const SandboxPlace& place) {
  return support::FileReach({place.data, place.temp});
}

fs::path CreatePrivateTemp(const fs::path& parent) {
  std::string pattern = (parent / "plugin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::path(pattern);
}

int KernelLandlockAbi() {
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

SandboxResult ApplySandbox(const SandboxRules& rules, LandlockProbe probe) {
  SandboxResult result;
  result.capabilities_dropped = DropCapabilities();
  // Landlock and an unprivileged seccomp filter both require it; it also keeps a setuid program
  // from giving anything back.
  result.no_new_privileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  ApplyLandlock(rules, probe != nullptr ? probe : KernelLandlockAbi, result);
  ApplySeccomp(result);
  return result;
}

std::string LandlockNotice(const SandboxResult& result) {
  if (result.landlock) return {};
  return "插件进程的文件访问未受限：" + result.landlock_reason;
}

}  // namespace ruda::plugins
