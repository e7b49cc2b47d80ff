// One client operation in a process of its own, for the crash and file-system tests:
//   native_step_helper <server_conf> <configs_dir> add|remove <name> <crash after step n, 0: none> [no-chmod]
// With a step number the process kills itself (SIGKILL, as a power cut would) right after that
// step. With "no-chmod" every chmod fails with EPERM, as on a file system that refuses them.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "wireguard/native.h"

namespace {

class CrashingBackend : public zelto::wireguard::NativeBackend {
 public:
  CrashingBackend(const zelto::Settings& settings, int crash_after) : NativeBackend(settings), crash_after_(crash_after) {}

 protected:
  void after_step(const char* step) override {
    std::fprintf(stderr, "step %s\n", step);
    if (++steps_ == crash_after_) ::raise(SIGKILL);
  }

 private:
  int crash_after_;
  int steps_ = 0;
};

bool refuse_chmod() {
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  std::vector<long> calls{__NR_fchmod, __NR_fchmodat};
#ifdef __NR_chmod
  calls.push_back(__NR_chmod);
#endif
#ifdef __NR_fchmodat2
  calls.push_back(__NR_fchmodat2);
#endif
  for (long nr : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: native_step_helper <server_conf> <configs_dir> add|remove <name> <crash_after> [no-chmod]\n");
    return 2;
  }
  if (argc == 7 && std::string(argv[6]) == "no-chmod" && !refuse_chmod()) {
    std::perror("seccomp");
    return 3;
  }
  YAML::Node yaml;
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = "wg0";
  yaml["wireguard"]["server_conf"] = argv[1];
  yaml["wireguard"]["configs_dir"] = argv[2];
  yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
  CrashingBackend backend(zelto::Settings(yaml), std::stoi(argv[5]));
  try {
    std::string op = argv[3];
    if (op == "add") {
      backend.add_client(argv[4]);
    } else if (op == "remove") {
      if (!backend.remove_client(argv[4])) return 4;
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
