/*
 * Runs an external program in a forked child with standard output and error redirected into two
 * scratch files in `dir`, waits for it, then reads both files into the returned ProgramRun and
 * deletes them.
 */
#include "support/run_program.h"

#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::test {

namespace {
std::string slurp(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}
} // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    ProgramRun run;
    const std::filesystem::path out = dir / ".run_program.out";
    const std::filesystem::path err = dir / ".run_program.err";
    const pid_t pid = ::fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        // Opened before chdir, so `out` and `err` resolve against the parent's working directory
        // even when `dir` is relative.
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out_fd, 1) < 0 ||
            ::dup2(err_fd, 2) < 0)
            ::_exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure returns the run with
    // status -1 and no output.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return run;
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.output = slurp(out);
    run.errors = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

} // namespace quill::test
