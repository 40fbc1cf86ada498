/*
 * Starts a program through posix_spawnp with its standard output on a pipe and its input and error
 * output on /dev/null. It then alternates a short poll, a non-blocking drain of the pipe and a
 * waitpid until the program has ended. The caller gets the collected output and the exit status.
 */
#include "platform/sys/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/stop_signals.h"

extern char** environ;

namespace sys {

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the program; the dup2 action gives it its own copy as
  // standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawnp takes char* const arrays, although it does not change the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const ChildSpawnAttributes attributes;
  int rc = ::posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  // Read until the program has ended. A program may leave a background
  // child that keeps standard output open, so end of file is not awaited.
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[4096];
  // Reads until the pipe has no data (n < 0, answers false) or reaches end of file (answers true).
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;  // true at end of file
      out.append(buf, static_cast<size_t>(n));
    }
  };
  int status = 0;
  bool ended = false;
  while (!ended) {
    struct pollfd p{pipe_fds[0], POLLIN, 0};
    ::poll(&p, 1, 20);
    bool eof = drain();
    // Once end of file is seen, no more output can come, so waitpid may block.
    pid_t w = ::waitpid(pid, &status, eof ? 0 : WNOHANG);
    if (w < 0 && errno != EINTR) {
      ::close(pipe_fds[0]);
      return -1;
    }
    // A 0 from WNOHANG or an interrupted wait repeats the loop.
    ended = w == pid;
  }
  // Collects output written between the last drain and the program's end.
  drain();
  ::close(pipe_fds[0]);
  if (output) *output = std::move(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sys
