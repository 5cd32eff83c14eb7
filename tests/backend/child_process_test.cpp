// The child-process layer with real programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>

#include "platform/process.h"
#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;

std::string drain(UniqueFd fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

struct Ran {
    std::string out;
    ExitStatus status;
};

Ran run(SpawnOptions options) {
    options.stdout_mode = StdioMode::Pipe;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    std::string out = drain(std::move(*child->take_stdout()));
    auto status = child->wait();
    EXPECT_TRUE(status) << status.error();
    return {out, status.value_or(ExitStatus{})};
}

TEST(ChildProcess, PassesArgumentsWithoutAShell) {
    auto ran = run({.program = "/usr/bin/printf", .args = {"%s|", "a b", "$HOME", ";ls", "*", ""}});
    EXPECT_EQ(ran.out, "a b|$HOME|;ls|*||");
    EXPECT_TRUE(ran.status.success());
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndStdin) {
    TempDir dir;
    ScopedEnv inherited("QUENDA_INHERITED", "yes");
    ScopedEnv replaced("QUENDA_REPLACED", "old");
    auto ran = run({.program = "/bin/sh",
                    .args = {"-c", "pwd; readlink /proc/self/fd/0; env"},
                    .working_directory = dir.path,
                    .env_set = {{"QUENDA_REPLACED", "new"}, {"QUENDA_ADDED", "1"}}});
    std::istringstream lines(ran.out);
    std::string cwd, stdin_target;
    std::getline(lines, cwd);
    std::getline(lines, stdin_target);
    EXPECT_EQ(fs::path(cwd), dir.path);
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_NE(ran.out.find("\nQUENDA_INHERITED=yes\n"), std::string::npos);
    EXPECT_NE(ran.out.find("\nQUENDA_REPLACED=new\n"), std::string::npos);
    EXPECT_EQ(ran.out.find("QUENDA_REPLACED=old"), std::string::npos);
    EXPECT_NE(ran.out.find("\nQUENDA_ADDED=1\n"), std::string::npos);
}

TEST(ChildProcess, LeaksNoDescriptorsAndResetsSignals) {
    int leaky = ::dup2(STDOUT_FILENO, 100);  // no O_CLOEXEC on purpose
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto ran = run({.program = "/bin/sh", .args = {"-c", "ls /proc/self/fd; grep SigBlk /proc/self/status"}});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaky);
    // 0, 1, 2 and the one ls itself holds for the listing.
    std::istringstream lines(ran.out);
    std::vector<std::string> fds;
    std::string line;
    while (std::getline(lines, line) && line.find("SigBlk") == std::string::npos) fds.push_back(line);
    EXPECT_LE(fds.size(), 4u) << ran.out;
    for (const auto& fd : fds) EXPECT_NE(fd, std::to_string(leaky));
    EXPECT_NE(line.find("0000000000000000"), std::string::npos) << line;
}

TEST(ChildProcess, StatusKillAndWait) {
    auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(::getpgid(child->id()), child->id());  // leads its own group
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Reaped: further queries answer from the recorded status, and a kill counts as done.
    EXPECT_EQ(child->try_wait()->value().signal, SIGKILL);
    EXPECT_TRUE(child->kill());

    auto quick = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "exit 7"}});
    ASSERT_TRUE(quick);
    ASSERT_TRUE(eventually([&] { return quick->try_wait().value().has_value(); }));
    EXPECT_EQ(quick->try_wait()->value().code, 7);
    EXPECT_TRUE(quick->kill());  // already ended
    EXPECT_EQ(quick->wait()->code, 7);
}

TEST(ChildProcess, KillReachesTheWholeGroup) {
    auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}});
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out->get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(eventually([&] {
        std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}

// Reads "<leader> <helper>" from a child started as `sh -c 'sleep 3600 & echo $$ $!; ...'`.
std::pair<pid_t, pid_t> leader_and_helper(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    std::istringstream in(line);
    pid_t leader = 0, helper = 0;
    in >> leader >> helper;
    return {leader, helper};
}

// A leader that ends leaves its helpers behind in its group; reaping it ends them, whichever
// call reaps, and a kill after the reap still counts as done.
TEST(ChildProcess, ReapingEndsWhatTheLeaderLeftInItsGroup) {
    for (bool by_try_wait : {true, false}) {
        SCOPED_TRACE(by_try_wait ? "try_wait" : "wait");
        auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "sleep 3600 & echo $$ $!; exit 4"}});
        ASSERT_TRUE(child) << child.error();
        auto [leader, helper] = leader_and_helper(child->take_stdout()->get());
        ASSERT_EQ(leader, child->id());
        ASSERT_GT(helper, 0);
        if (by_try_wait) {
            ASSERT_TRUE(eventually([&] { return child->try_wait().value().has_value(); }));
        } else {
            ASSERT_TRUE(child->wait());
        }
        EXPECT_EQ(child->try_wait()->value().code, 4);
        EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << "the helper outlived the reap";
        EXPECT_TRUE(child->kill());
    }
}

// A stand-in for the shell in a process of its own: starts the orphan guard (whose notices it
// passes on, one a line), then `groups` groups whose leaders leave a helper each, and passes
// each group on as "<leader> <helper>" (so the test knows a group only once its start has
// returned). It ends when told to, or by a signal.
class StandInShell {
public:
    explicit StandInShell(int groups) {
        auto report = make_pipe(), go = make_pipe(), notices = make_pipe();
        if (!report || !go || !notices) return;
        pid_ = ::fork();
        if (pid_ < 0) return;
        if (pid_ == 0) {
            const int notice_fd = notices->second.get();
            auto started = start_orphan_guard(QUENDA_ORPHAN_GUARD, [notice_fd](std::string line) {
                line.push_back('\n');
                if (::write(notice_fd, line.data(), line.size()) < 0) ::_exit(5);
            });
            if (!started) ::_exit(2);
            std::vector<ChildProcess> children;  // never reaped: the guard is to end them
            for (int i = 0; i < groups; ++i) {
                auto child = ChildProcess::spawn(
                    {.program = "/bin/sh", .args = {"-c", "sleep 3600 & echo $$ $!; exec sleep 3600"}});
                if (!child) ::_exit(3);
                auto [leader, helper] = leader_and_helper(child->take_stdout()->get());
                std::string line = std::to_string(leader) + " " + std::to_string(helper) + "\n";
                if (::write(report->second.get(), line.data(), line.size()) < 0) ::_exit(4);
                children.push_back(std::move(*child));
            }
            char byte;
            while (::read(go->first.get(), &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(0);
        }
        report->second.reset();
        go->first.reset();
        notices->second.reset();
        go_ = std::move(go->second);
        notices_ = std::move(notices->first);
        for (int i = 0; i < groups; ++i) groups_.push_back(leader_and_helper(report->first.get()));
    }
    ~StandInShell() {
        if (pid_ > 0 && !ended_) end(SIGKILL);
    }
    StandInShell(const StandInShell&) = delete;
    StandInShell& operator=(const StandInShell&) = delete;

    bool started() const {
        return pid_ > 0 && std::ranges::all_of(groups_, [](auto group) { return group.first > 0; });
    }
    const std::vector<std::pair<pid_t, pid_t>>& groups() const { return groups_; }

    // Killed with `signal`, or told to end (0); the wait status.
    int end(int signal) {
        ended_ = true;
        if (signal != 0) {
            ::kill(pid_, signal);
        } else if (::write(go_.get(), "x", 1) != 1) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return status;
    }

    // The next notice of the guard, or "" when none came in time.
    std::string next_notice(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char c;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{notices_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "";
            if (::read(notices_.get(), &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    UniqueFd go_, notices_;
    std::vector<std::pair<pid_t, pid_t>> groups_;
};

bool group_gone(std::pair<pid_t, pid_t> group) { return process_gone(group.first) && process_gone(group.second); }

// The orphan guard ends the groups of a process however it dies, without being stopped first.
TEST(OrphanGuard, EndsTheGroupsOfAProcessThatDied) {
    struct {
        const char* name;
        int signal;
    } cases[] = {{"killed with SIGKILL", SIGKILL}, {"ended without stopping its children", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInShell shell(1);
        ASSERT_TRUE(shell.started()) << "the stand-in shell reported no group";
        int status = shell.end(c.signal);
        EXPECT_EQ(c.signal ? WTERMSIG(status) : WEXITSTATUS(status), c.signal);
        EXPECT_TRUE(eventually([&] { return group_gone(shell.groups()[0]); })) << "the group of a dead shell lives on";
    }
}

// While it lives, the detached guard is this process's child: the test can find, signal and
// watch it. Reaps what came to it before it goes.
class AdoptOrphans {
public:
    AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~AdoptOrphans() {
        EXPECT_TRUE(eventually([] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            return children_of_self().empty();
        })) << "a guard lives on after its shell";
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;

    static std::vector<pid_t> live_guards() {
        std::vector<pid_t> guards;
        for (const auto& child : children_of_self()) {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec);
            if (child.state != 'Z' && !ec && exe == fs::path(QUENDA_ORPHAN_GUARD)) guards.push_back(child.pid);
        }
        return guards;
    }
};

// A guard that is killed is replaced at once, and the new one hears of every live group; the
// signals of a logout, a terminal's hang-up or Ctrl+C do not end it. Either way a shell killed
// afterwards leaves no process of its groups behind.
TEST(OrphanGuard, OutlivesSignalsAndIsReplacedWhenKilled) {
    struct {
        const char* name;
        std::vector<int> signals;
        const char* notice;  // none: the same guard goes on
    } cases[] = {
        {"SIGKILL", {SIGKILL}, "orphan guard ended; started a new one"},
        {"SIGTERM, SIGINT and SIGHUP", {SIGTERM, SIGINT, SIGHUP}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdoptOrphans adopt;
        StandInShell shell(2);
        ASSERT_TRUE(shell.started()) << "the stand-in shell reported no group";
        ASSERT_TRUE(eventually([] { return AdoptOrphans::live_guards().size() == 1; }));
        const pid_t guard = AdoptOrphans::live_guards()[0];
        for (int signal : c.signals) ASSERT_EQ(::kill(guard, signal), 0);
        if (c.notice) {
            EXPECT_EQ(shell.next_notice(), c.notice);
            EXPECT_TRUE(eventually([&] {
                auto guards = AdoptOrphans::live_guards();
                return guards.size() == 1 && guards[0] != guard;
            })) << "no new guard";
        } else {
            // A fatal signal ends a process as it is sent; one ignored is dropped. So a guard that
            // stops on a SIGSTOP sent after them has outlived them all.
            ASSERT_EQ(::kill(guard, SIGSTOP), 0);
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WSTOPPED), 0);
            EXPECT_EQ(info.si_code, CLD_STOPPED) << "the guard ended on signal " << info.si_status;
            ::kill(guard, SIGCONT);
        }
        shell.end(SIGKILL);
        for (auto group : shell.groups()) {
            EXPECT_TRUE(eventually([&] { return group_gone(group); }, std::chrono::seconds(2)))
                << "group " << group.first << " outlived its shell";
        }
    }
}

TEST(ChildProcess, StartFailuresGiveTheSystemText) {
    TempDir dir;
    write_file(dir.path / "not-executable", "#!/bin/sh\n");
    struct {
        const char* name;
        SpawnOptions options;
        const char* text;
        // clang-format off
    } cases[] = {
        {"missing program", {.program = dir.path / "missing"}, "No such file or directory"},
        {"not executable", {.program = dir.path / "not-executable"}, "Permission denied"},
        {"missing working directory", {.program = "/bin/true", .working_directory = dir.path / "gone"},
         "No such file or directory"},
    };
    // clang-format on
    std::size_t fds_before = open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ChildProcess::spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.text);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(children_of_self().size(), 0u);
}

// --- this process and the programs it runs or leaves running ----------------------------------

TEST(Process, OwnExecutableArgumentsAndWorkingFolder) {
    auto exe = own_executable();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_EQ(exe->filename(), "backend_unit_tests");
    const std::vector<std::string> args = own_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(args[0]).filename(), "backend_unit_tests");

    TempDir dir;
    const fs::path before = fs::current_path();
    for (const fs::path& folder : {dir.path / "a b ü", dir.path / "raw\xff"}) {
        fs::create_directory(folder);
        fs::current_path(folder);
        EXPECT_EQ(working_directory(), folder.string());
    }
    fs::remove(fs::current_path());
    EXPECT_EQ(working_directory(), std::nullopt);
    fs::current_path(before);
}

TEST(Process, RunsToTheEndFromPathWithoutAShell) {
    auto printed = run_captured("printf", {"%s|", "a b", ";ls", "$HOME"});
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(printed->output, "a b|;ls|$HOME|");
    EXPECT_TRUE(printed->status.success());

    // Standard error is not captured; standard input is empty.
    auto failed = run_captured("/bin/sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->output, "out\n");
    EXPECT_EQ(failed->status.code, 3);

    auto killed = run_and_wait("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->signal, SIGKILL);

    for (const std::string program : {"quenda-no-such-program", "/nonexistent/program"}) {
        auto missing = run_and_wait(program, {});
        ASSERT_FALSE(missing) << program;
        EXPECT_EQ(missing.error(), "No such file or directory") << program;
    }
    EXPECT_EQ(children_of_self().size(), 0u);
}

TEST(Process, DetachedProgramsInTheirOwnSessionOrOurs) {
    TempDir dir;
    for (DetachedSession session : {DetachedSession::own, DetachedSession::same}) {
        const fs::path report = dir.path / (session == DetachedSession::own ? "own" : "same");
        // Written whole under another name first, so a reader never sees half of it.
        const std::string script =
            "set -- $(cut -d' ' -f5,6 /proc/$$/stat); printf '%s %s %s %s\\n' $$ \"$1\" \"$2\" "
            "\"$(readlink /proc/$$/fd/0)\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
        auto pid = spawn_detached("/bin/sh", {"-c", script, report.string()}, session);
        ASSERT_TRUE(pid) << pid.error();
        ASSERT_TRUE(eventually([&] { return fs::exists(report); }, std::chrono::seconds(60)))
            << "the detached program's report";
        std::istringstream fields(read_file(report));
        pid_t reported = 0, group = 0, sid = 0;
        std::string stdin_target;
        fields >> reported >> group >> sid >> stdin_target;
        EXPECT_EQ(reported, *pid);
        EXPECT_EQ(stdin_target, "/dev/null");
        if (session == DetachedSession::own) {
            EXPECT_EQ(sid, *pid);
            EXPECT_EQ(group, *pid);
        } else {
            EXPECT_EQ(sid, ::getsid(0));
            EXPECT_EQ(group, ::getpgrp());
        }
        ::waitpid(*pid, nullptr, 0);  // nobody else reaps it here
    }
}

TEST(Process, OwnExecutableStartsAgainWithTheGivenArguments) {
    TempDir dir;
    const fs::path report = dir.path / "again.json";
    // This test program again, told to run no test and to write its (empty) report.
    auto pid = spawn_own_executable(
        {"renamed-zero", "--gtest_filter=NoSuchSuite.*", "--gtest_output=json:" + report.string()});
    ASSERT_TRUE(pid) << pid.error();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 0);
    EXPECT_NE(read_file(report).find("\"tests\": 0"), std::string::npos) << read_file(report);
}

}  // namespace
}  // namespace quenda
