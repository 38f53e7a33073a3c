/*
 * Turns the calling process into a phone's shell: exec_phone_shell changes what the process sees
 * of the file system, builds a fresh environment and then execs mksh or sh. There are three ways
 * to do it, a mount namespace, proot and no mapping, and mode auto falls from one to the next. The
 * environment carries PHONE_SIM_ROOT, the mark by which phone_processes finds what the shell
 * started. start_refresher relies on that search: its detached process renews the phone's files
 * about twice a second and ends when no other marked process is left.
 */
#include "shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "phone_state.h"

namespace corvane::phone_sim {

namespace {

// The id map files under /proc/self accept a single write, so the text goes out in one call and a
// short write counts as a failure. Without O_CREAT a missing path fails as well.
bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The target must exist beforehand, a directory for a directory and a file for a file. With
// recursive set, the mounts below the source come along.
bool bind(const std::string& from, const std::string& to, bool recursive = false) {
  return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) == 0;
}

// A private mount namespace whose root is a fresh tmpfs holding the host's top-level
// folders (bound), with the phone's folders in place of /sys, /data and /sdcard and its
// files over /proc/stat and /proc/meminfo. Paths outside those stay what they are on the
// host, so the state folder and the tools are found at their usual places.
bool enter_namespace(const PhoneContext& phone, const ShellSetup& setup, std::string& why) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (uid == 0) {
    // The comma expression stores the reason and then yields false, so errno is read before
    // another call can change it.
    if (unshare(CLONE_NEWNS) != 0) return why = std::string("unshare: ") + strerror(errno), false;
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return why = std::string("unshare: ") + strerror(errno), false;
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write comes
    // first. For uid 1000 the map line is "0 1000 1": one id, 0 inside for 1000 outside.
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return why = "uid_map", false;
  }
  // Mounts can propagate between namespaces. Making the whole tree private first keeps the binds
  // below from showing up on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = std::string("make-private: ") + strerror(errno), false;
  const std::string nr = (phone.root / ".mnt").string();
  ::mkdir(nr.c_str(), 0755);
  if (::mount("tmpfs", nr.c_str(), "tmpfs", 0, "mode=755") != 0) return why = std::string("tmpfs: ") + strerror(errno), false;
  DIR* dir = opendir("/");
  if (!dir) return why = "opendir /", false;
  // These names are filled from the phone's folder and the tools further down. system is among
  // them because /system/bin has to be created in the tmpfs, not in the host's folder.
  static const char* own[] = {"proc", "sys", "data", "sdcard", "system", nullptr};
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool skip = false;
    for (const char** o = own; *o; ++o) skip |= name == *o;
    if (skip) continue;
    std::string src = "/" + name, dst = nr + "/" + name;
    struct stat st{};
    if (lstat(src.c_str(), &st) != 0) continue;
    // A link is recreated with its own text, because a bind would follow it. If the host's /bin
    // points to usr/bin, it does so in the new root too.
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
      if (n > 0) {
        target[n] = 0;
        (void)!symlink(target, dst.c_str());
      }
    } else if (S_ISDIR(st.st_mode)) {
      ::mkdir(dst.c_str(), 0755);
      bind(src, dst, true);
    } else {
      // A file can be bound only over an existing file, so an empty one is made as the mount
      // point.
      int fd = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      bind(src, dst);
    }
  }
  closedir(dir);
  const std::string root = phone.root.string();
  auto dirbind = [&](const std::string& from, const std::string& at) {
    std::string dst = nr + at;
    fs::create_directories(dst);
    return bind(from, dst, true);
  };
  // /proc has to be bound first: the three files are then laid over entries of that mount, which
  // would otherwise hide them.
  bool ok = dirbind("/proc", "/proc") && bind(root + "/proc/stat", nr + "/proc/stat") &&
            bind(root + "/proc/meminfo", nr + "/proc/meminfo") && bind(root + "/proc/uptime", nr + "/proc/uptime") &&
            dirbind(root + "/sys", "/sys") &&
            dirbind(root + "/data", "/data") && dirbind(root + "/sdcard", "/sdcard") &&
            dirbind(setup.tools_dir.string(), "/system/bin");
  if (!ok) return why = std::string("bind: ") + strerror(errno), false;
  // chroot leaves the working directory alone, so the process enters the new root first and
  // afterwards resets its directory to the new "/".
  if (chdir(nr.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
    return why = std::string("chroot: ") + strerror(errno), false;
  return true;
}

// Unset and empty both mean auto. A value other than auto, ns or proot makes exec_phone_shell run
// without any mapping.
std::string mount_mode() {
  const char* m = std::getenv("PHONE_SIM_MOUNT");
  return m && *m ? m : "auto";
}

}  // namespace

// Compares whole NUL-separated entries of each process's environment, so the root /s/a does not
// match a process of /s/ab. Processes whose environment cannot be opened are skipped.
std::vector<int> phone_processes(const fs::path& root) {
  std::vector<int> pids;
  const std::string tag = "PHONE_SIM_ROOT=" + root.string();
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  std::string buf;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    if (!in) continue;
    std::string entry;
    while (std::getline(in, entry, '\0'))
      if (entry == tag) {
        pids.push_back(static_cast<int>(pid));
        break;
      }
  }
  closedir(dir);
  return pids;
}

void start_refresher(const PhoneContext& phone) {
  if (std::getenv("PHONE_SIM_NO_REFRESH")) return;
  fs::create_directories(phone.root);
  std::string lock = (phone.root / "refresher.lock").string();
  int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A lock that is already held means a refresher is running. The lock belongs to the open file,
  // which fork shares, so it lasts until the refresher's copy of the descriptor closes.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  pid_t child = fork();
  if (child != 0) {
    ::close(fd);  // the child keeps the lock
    return;
  }
  // The refresher: detached, holding no pipe of the caller, alive while this phone has
  // processes.
  setsid();
  int null = ::open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int f = 3; f < 64; ++f)
    if (f != fd) ::close(f);
  // After the second fork the refresher is no session leader, so it cannot acquire a controlling
  // terminal.
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(0);
  const pid_t self = getpid();
  // Two checks in a row without another process end the loop, about a second in all, so a short
  // gap between two commands does not stop it.
  for (int idle = 0; idle < 2;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int> pids = phone_processes(phone.root);
    bool others = false;
    for (int p : pids) others |= p != self;
    idle = others ? 0 : idle + 1;
    // A test that removed its state folder has no phone left to keep fresh.
    if (!fs::exists(phone.root / ".built")) break;
    try {
      refresh_phone_tree(phone, phone.clock.model_now_ns());
    } catch (...) {
    }
  }
  _exit(0);
}

int exec_phone_shell(const PhoneContext& phone, const ShellSetup& setup, const std::string& command_line,
                     bool interactive) {
  std::string mode = mount_mode();
  std::string why;
  bool mapped = false;
  std::vector<std::string> argv;
  if (mode == "auto" || mode == "ns") {
    pid_t pid = getpid();
    (void)pid;
    mapped = enter_namespace(phone, setup, why);
    if (!mapped && mode == "ns") {
      std::fprintf(stderr, "phone_sim: cannot map the phone's folders (%s)\n", why.c_str());
      return 1;
    }
  }
  std::string path = "/system/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  if (!mapped && (mode == "auto" || mode == "proot")) {
    const std::string root = phone.root.string();
    // This list has 17 entries: the program, seven -b pairs and the -w pair. The fallback after a
    // failed exec drops exactly that many, so both must change together.
    argv = {"proot",
            "-b", root + "/sys:/sys",
            "-b", root + "/proc/stat:/proc/stat",
            "-b", root + "/proc/meminfo:/proc/meminfo",
            "-b", root + "/proc/uptime:/proc/uptime",
            "-b", root + "/data:/data",
            "-b", root + "/sdcard:/sdcard",
            "-b", setup.tools_dir.string() + ":/system/bin",
            "-w", "/"};
  } else if (!mapped) {
    path = setup.tools_dir.string() + ":/usr/local/bin:/usr/bin:/bin";  // mode none: nothing mapped
  }
  // Android's shell is mksh; Debian has it as /bin/mksh. Without it, dash.
  const std::string sh = access("/bin/mksh", X_OK) == 0 ? "/bin/mksh" : "/bin/sh";
  argv.push_back(sh);
  if (!interactive) {
    argv.push_back("-c");
    argv.push_back(command_line);
  }
  // The phone shell's environment: its own, not the host's.
  std::vector<std::string> env = {
      "PATH=" + path,
      "HOME=/",
      "TMPDIR=/data/local/tmp",
      "ANDROID_DATA=/data",
      "ANDROID_ROOT=/system",
      "EXTERNAL_STORAGE=/sdcard",
      "HOSTNAME=" + phone.device.prop("ro.product.device"),
      "USER=shell",
      "LANG=C.UTF-8",
      "PHONE_SIM_SCENARIO=" + setup.scenario_path,
      "PHONE_SIM_STATE=" + phone.state.string(),
      "PHONE_SIM_SERIAL=" + setup.serial,
      "PHONE_SIM_ROOT=" + phone.root.string(),
  };
  if (const char* m = std::getenv("PHONE_SIM_MOUNT")) env.push_back(std::string("PHONE_SIM_MOUNT=") + m);
  // av and ev point into the strings of argv and env, so neither vector may be changed from here
  // on.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  if (!mapped && argv[0] == "proot") {
    execvpe("proot", av.data(), ev.data());
    // No proot: run unmapped rather than not at all.
    av.erase(av.begin(), av.begin() + 17);
    // PATH is the first entry of env, and it named /system/bin, which does not exist as the tools
    // folder when nothing is mapped.
    ev[0] = nullptr;
    std::string p2 = "PATH=" + setup.tools_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    ev[0] = p2.data();
    execve(sh.c_str(), av.data(), ev.data());
  } else {
    execve(sh.c_str(), av.data(), ev.data());
  }
  std::fprintf(stderr, "phone_sim: cannot start %s: %s\n", sh.c_str(), strerror(errno));
  return 127;
}

}  // namespace corvane::phone_sim
