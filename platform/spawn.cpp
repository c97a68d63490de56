#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace talvo::platform {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
    read = write = -1;
  }
};

}  // namespace

std::variant<Child, std::string> spawn(const std::vector<std::string>& argv,
                                       const SpawnOptions& options) {
  if (argv.empty()) return std::string("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Pipe pipes[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      if (!pipes[fd].open()) {
        int err = errno;
        for (auto& p : pipes) p.close_both();
        posix_spawn_file_actions_destroy(&actions);
        return std::string("cannot create a pipe: ") + std::strerror(err);
      }
      // dup2 onto 0..2 clears close-on-exec for the child's copy only.
      posix_spawn_file_actions_adddup2(&actions, fd == 0 ? pipes[fd].read : pipes[fd].write, fd);
    }
  }

  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, args[0], &actions, &attr, args.data(), options.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    for (auto& p : pipes) p.close_both();
    return "cannot start " + argv[0] + ": " + std::strerror(rc);
  }
  Child child;
  child.pid = pid;
  if (modes[0] == Stdio::Pipe) {
    close(pipes[0].read);
    child.in = pipes[0].write;
  }
  if (modes[1] == Stdio::Pipe) {
    close(pipes[1].write);
    child.out = pipes[1].read;
  }
  if (modes[2] == Stdio::Pipe) {
    close(pipes[2].write);
    child.err = pipes[2].read;
  }
  return child;
}

std::variant<RunResult, std::string> run_capture(const std::vector<std::string>& argv,
                                                 const std::string& input,
                                                 std::optional<std::vector<std::string>> env,
                                                 const std::string& cwd) {
  SpawnOptions options{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, std::move(env), cwd};
  auto started = spawn(argv, options);
  if (started.index() == 1) return std::get<1>(started);
  Child child = std::get<0>(started);
  fcntl(child.in, F_SETFL, O_NONBLOCK);

  RunResult result;
  std::size_t written = 0;
  if (input.empty()) {
    close(child.in);
    child.in = -1;
  }
  char buf[65536];
  while (child.out >= 0 || child.err >= 0) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (child.in >= 0) {
      in_slot = n;
      fds[n++] = {child.in, POLLOUT, 0};
    }
    if (child.out >= 0) {
      out_slot = n;
      fds[n++] = {child.out, POLLIN, 0};
    }
    if (child.err >= 0) {
      err_slot = n;
      fds[n++] = {child.err, POLLIN, 0};
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = write(child.in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
      if (written >= input.size()) {
        close(child.in);
        child.in = -1;
      }
    }
    auto drain = [&](int slot, int& fd, std::string& into) {
      if (slot < 0 || fds[slot].revents == 0) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    };
    drain(out_slot, child.out, result.out);
    drain(err_slot, child.err, result.err);
  }
  if (child.in >= 0) close(child.in);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace talvo::platform
