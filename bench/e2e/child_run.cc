/*
 * Forks a child, executes the binary in it with both output streams sent to temporary files, and
 * measures it until it ends. The calling thread waits for the exit while a watchdog thread
 * enforces the time limit; they share `done` and `killed`. The child is reaped only after the
 * watchdog has been joined, and its output is read last.
 */
#include "bench/e2e/child_run.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kestrun_bench {

namespace {

std::string slurp(std::FILE* file) {
  std::string text;
  // The child's duplicated descriptors share this file's offset, so its writes leave the position
  // at their end.
  std::rewind(file);
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

}  // namespace

// Runs the binary with the arguments, killing it when it outlives the
// timeout. The watchdog kills only a child that has not been reaped yet:
// the exit is observed without reaping, flagged, and only then reaped.
std::optional<Outcome> run(const std::string& binary, const std::vector<std::string>& args,
                           double timeout_seconds, bool one_cpu) {
  // Files take any amount of output while nobody reads, where a full pipe would block the child.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const auto close_both = [&] {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
  };
  if (out == nullptr || err == nullptr) {
    close_both();
    return std::nullopt;
  }
  // The pointers borrow from `binary` and `args`; execv needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close_both();
    return std::nullopt;
  }
  if (pid == 0) {
    if (one_cpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      // The mask survives execv. With CPUs 4 and 5 allowed, the child keeps only 4.
      if (sched_getaffinity(0, sizeof set, &set) == 0) {
        std::size_t first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
    }
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    execv(binary.c_str(), argv.data());
    std::fprintf(stderr, "cannot run %s\n", binary.c_str());
    // Skips the exit handlers and stdio buffers inherited from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }

  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    const auto limit = std::chrono::duration<double>(timeout_seconds);
    // The predicate is checked before sleeping too, so an exit flagged early is not missed.
    if (!done_signal.wait_for(lock, limit, [&] { return done; })) {
      kill(pid, SIGKILL);
      killed = true;
    }
  });
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_signal.notify_one();
  // After the join, `killed` can be read without the lock and no kill can hit a reused pid.
  watchdog.join();
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }

  Outcome outcome;
  outcome.timed_out = killed;
  // A child ended by SIGKILL (9) gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.wall_seconds = std::chrono::duration<double>(end - start).count();
  outcome.peak_kib = usage.ru_maxrss;
  outcome.out = slurp(out);
  outcome.err = slurp(err);
  close_both();
  return outcome;
}

bool failed(const std::optional<Outcome>& outcome) {
  return !outcome || outcome->timed_out || outcome->status != 0;
}

void keep_fastest(std::optional<Outcome>& best, std::optional<Outcome>&& next) {
  // A failure sticks: no later success replaces it.
  if (best && failed(best)) return;
  if (best && !failed(next)) next->peak_kib = std::max(next->peak_kib, best->peak_kib);
  if (!best || failed(next) || next->wall_seconds < best->wall_seconds) best = std::move(next);
}

}  // namespace kestrun_bench
