// The child-process layer with real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

// The orphan guard ends the groups of a process however it dies, without being stopped first.
TEST(OrphanGuard, EndsTheGroupsOfAProcessThatDied) {
    struct {
        const char* name;
        bool sigkill;
    } cases[] = {{"killed with SIGKILL", true}, {"ended without stopping its children", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = make_pipe();
        auto go = make_pipe();
        ASSERT_TRUE(report && go);
        // A stand-in for the shell: starts the guard and a group whose leader leaves a helper, passes
        // the group's line on (so the test knows the group only once its start has returned), and
        // dies when the test says so.
        pid_t shell = ::fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            if (!start_orphan_guard(QUENDA_ORPHAN_GUARD)) ::_exit(2);
            auto child =
                ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "sleep 3600 & echo $$ $!; exec sleep 3600"}});
            if (!child) ::_exit(3);
            auto [leader, helper] = leader_and_helper(child->take_stdout()->get());
            std::string line = std::to_string(leader) + " " + std::to_string(helper) + "\n";
            if (::write(report->second.get(), line.data(), line.size()) < 0) ::_exit(4);
            char byte;
            while (::read(go->first.get(), &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(0);
        }
        report->second.reset();
        go->first.reset();
        auto [leader, helper] = leader_and_helper(report->first.get());
        ASSERT_GT(leader, 0) << "the stand-in shell reported no group";
        if (c.sigkill) {
            ::kill(shell, SIGKILL);
        } else {
            ASSERT_EQ(::write(go->second.get(), "x", 1), 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(shell, &status, 0), shell);
        EXPECT_EQ(c.sigkill ? WTERMSIG(status) : WEXITSTATUS(status), c.sigkill ? SIGKILL : 0);
        EXPECT_TRUE(eventually([&] { return process_gone(leader) && process_gone(helper); }))
            << "the group of a dead shell lives on";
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
