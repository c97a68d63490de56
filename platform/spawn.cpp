/*
 * Starts child processes through posix_spawn and can run one to its end while collecting its
 * output. spawn turns the options into file actions and attributes, starts the child and returns
 * its pid with our pipe ends; it does not wait, so reaping is left to the caller. runCapture
 * builds on it: it asks for three pipes, serves them all from one poll loop, then reaps the child
 * and translates its status.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/session_env.h"

namespace talvo::platform {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

}  // namespace

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error::make(Errc::Invalid, "no program to start");
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until posix_spawn returns.
  // The cast only satisfies its signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Unless the caller gives one, the child gets the environment the session
  // gave us, without the switches set for our own libraries.
  const std::vector<std::string> env = options.env ? *options.env : sessionEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Indexed by the child's descriptor number: 0 input, 1 output, 2 error. Inherit adds no action,
  // so the child keeps our descriptor of that number.
  Pipe pipes[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      if (!pipes[fd].open()) {
        // Saved first, since the cleanup may change errno.
        int err = errno;
        posix_spawn_file_actions_destroy(&actions);
        return Error::fromErrno(err, "cannot create a pipe");
      }
      // dup2 onto 0..2 clears close-on-exec for the child's copy only.
      posix_spawn_file_actions_adddup2(&actions,
                                       fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get(), fd);
    }
  }

  // The change happens in the child before the program is loaded, so a relative argv[0] is looked
  // up from cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset by name.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence rc below.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::fromErrno(rc, "cannot start " + argv[0]);
  // The child's ends close with `pipes`; ours go to the caller.
  Child child;
  child.pid = pid;
  child.in = std::move(pipes[0].write);
  child.out = std::move(pipes[1].read);
  child.err = std::move(pipes[2].read);
  return child;
}

Result<RunResult> runCapture(const std::vector<std::string>& argv, const std::string& input,
                             std::optional<std::vector<std::string>> env, const std::string& cwd) {
  SpawnOptions options{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, std::move(env), cwd};
  auto started = spawn(argv, options);
  if (!started) return started.error();
  Child& child = *started;
  // A blocking write of a large input could wait for a child that is itself stuck writing output
  // nobody reads. The output ends can stay blocking, as they are read only after poll reports
  // them.
  fcntl(child.in.get(), F_SETFL, O_NONBLOCK);

  RunResult result;
  std::size_t written = 0;
  // With nothing to send, the child sees end of file at once.
  if (input.empty()) child.in.reset();
  char buf[65536];
  while (child.out || child.err) {
    pollfd fds[3];
    int n = 0;
    int inSlot = -1, outSlot = -1, errSlot = -1;
    if (child.in) {
      inSlot = n;
      fds[n++] = {child.in.get(), POLLOUT, 0};
    }
    if (child.out) {
      outSlot = n;
      fds[n++] = {child.out.get(), POLLIN, 0};
    }
    if (child.err) {
      errSlot = n;
      fds[n++] = {child.err.get(), POLLIN, 0};
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inSlot >= 0 && fds[inSlot].revents) {
      // Continues where the last write stopped: if 65536 of 100000 bytes went through, the next
      // call offers the remaining 34464.
      ssize_t w = write(child.in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
      if (written >= input.size()) child.in.reset();
    }
    auto drain = [&](int slot, UniqueFd& fd, std::string& into) {
      // A hang-up without data counts as well, so that the read returns 0 and the descriptor is
      // closed.
      if (slot < 0 || fds[slot].revents == 0) return;
      ssize_t r = read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outSlot, child.out, result.out);
    drain(errSlot, child.err, result.err);
  }
  // A child may close both outputs and still read its input; without this close, waitpid could
  // wait for it forever.
  child.in.reset();
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives exitCode 3 and signal 0; an end by SIGKILL leaves exitCode at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace talvo::platform
