// Finding the companion tool and the bundle, over real files and folders.
#include <gtest/gtest.h>

#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;

// Each case sets the variable and checks that read_env_path trims white space at both ends,
// including the non-ASCII kinds in the cases, treats a blank value as no path, and gives no path
// at all for text that is not valid UTF-8.
TEST(ReadEnvPath, TrimsAndRejects) {
    // A value of nullopt means the variable is unset; an expected value of nullopt means no path
    // must come back.
    struct {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> expected;
        // clang-format off
    } cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \t\xc2\xa0 ", std::nullopt},
        {"trimmed", "  /opt/tarvo/cli \n", "/opt/tarvo/cli"},
        {"unicode white space trimmed", "\xe3\x80\x80/x y\xe2\x80\xa9", "/x y"},
        {"not UTF-8", "/opt/\xff/cli", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is reused in each case, so each iteration's ScopedEnv sets the variable to
        // that case's value, or unsets it for nullopt, before it is read.
        ScopedEnv var("QUENDA_TEST_PATH_VARIABLE", c.value);
        auto path = read_env_path("QUENDA_TEST_PATH_VARIABLE");
        // Presence is compared first, so a path on only one side fails the test without
        // dereferencing an empty optional.
        EXPECT_EQ(path.has_value(), c.expected.has_value());
        if (path && c.expected) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

// Expected CLI order: the trimmed variable, then the plain name beside the executable, then the
// plain name in the workspace's resources/bin, then the triple-suffixed name in the same two
// places.
TEST(Discovery, CandidateOrderWithBothNames) {
    ScopedEnv cli("TARVO_DESKTOP_CLI_BIN", " /from/env ");
    // The executable /app/quenda-code contributes its folder /app, not its own path.
    auto candidates = cli_candidates("/ws", fs::path("/app/quenda-code"));
    std::vector<fs::path> expected = {"/from/env", "/app/tarvo-cli", "/ws/resources/bin/tarvo-cli",
                                      "/app/tarvo-cli-x86_64-unknown-linux-gnu",
                                      "/ws/resources/bin/tarvo-cli-x86_64-unknown-linux-gnu"};
    EXPECT_EQ(candidates, expected);
    // Without the executable's path its candidates are left out.
    EXPECT_EQ(cli_candidates("/ws", std::nullopt),
              (std::vector<fs::path>{"/from/env", "/ws/resources/bin/tarvo-cli",
                                     "/ws/resources/bin/tarvo-cli-x86_64-unknown-linux-gnu"}));

    // Expected bundle order: the variable, then the resource folder's
    // bin/desktop-backend/index.js, then the workspace's resources/bin/desktop-backend/index.js.
    ScopedEnv bundle("TARVO_DESKTOP_BACKEND_BUNDLE", "/b/index.js");
    // Fields in order: launch directory, workspace root, resource folder, as the error text below
    // shows for the first two.
    AppContext context{"/cwd", "/ws", "/res"};
    EXPECT_EQ(bundle_candidates(context), (std::vector<fs::path>{"/b/index.js", "/res/bin/desktop-backend/index.js",
                                                                 "/ws/resources/bin/desktop-backend/index.js"}));
}

// Every case writes its files under a fresh temp root and expects find_desktop_backend to take the
// first CLI candidate that is a regular file; the bundle is always in the resource folder, so only
// the CLI choice varies.
TEST(Discovery, ChoosesFirstRegularFileInOrder) {
    // Files named by their place: "env" (the variable's target), "exe" and "dev" folders.
    struct Case {
        const char* name;
        std::optional<std::string> env;  // relative to the temp root, or raw text when starting with '!'
        std::vector<std::string> files;  // created, relative to the temp root
        // When false, nullopt is passed instead of an executable path, so nothing beside the
        // executable is looked at.
        bool with_executable;
        std::string chosen;  // relative to the temp root
    };
    const std::string dev = "ws/resources/bin/";
    const std::string triple = "tarvo-cli-x86_64-unknown-linux-gnu";
    // clang-format off
    const Case cases[] = {
        {"variable wins", "env/cli", {"env/cli", "app/tarvo-cli", dev + "tarvo-cli"}, true, "env/cli"},
        {"blank variable counts as unset", "!   ", {"app/tarvo-cli"}, true, "app/tarvo-cli"},
        {"variable trimmed", "! {root}/env/cli\t", {"env/cli", "app/tarvo-cli"}, true, "env/cli"},
        {"variable naming a folder is dropped", "env", {"env/other", "app/tarvo-cli"}, true, "app/tarvo-cli"},
        {"variable naming a missing file is dropped", "env/missing", {dev + "tarvo-cli"}, true, dev + "tarvo-cli"},
        {"beside the executable beats the development folder", std::nullopt, {"app/tarvo-cli", dev + "tarvo-cli"}, true,
         "app/tarvo-cli"},
        {"plain name in the development folder beats the triple name beside the executable", std::nullopt,
         {"app/" + triple, dev + "tarvo-cli"}, true, dev + "tarvo-cli"},
        {"triple name beside the executable", std::nullopt, {"app/" + triple, dev + triple}, true, "app/" + triple},
        {"triple name in the development folder", std::nullopt, {dev + triple}, true, dev + triple},
        {"no executable path: development folder", std::nullopt, {"app/tarvo-cli", dev + "tarvo-cli"}, false,
         dev + "tarvo-cli"},
        {"a folder named like the CLI is skipped", std::nullopt, {"app/tarvo-cli/inner", dev + "tarvo-cli"}, true,
         dev + "tarvo-cli"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // A file such as app/tarvo-cli/inner makes app/tarvo-cli a folder, which must be skipped
        // like a missing file.
        for (const auto& f : c.files) write_file(root.path / f, "#!/bin/sh\n");
        write_file(root.path / "res/bin/desktop-backend/index.js", "");
        std::optional<std::string> env;
        if (c.env) {
            // With '!', the text after it is used as written; for example "! {root}/env/cli\t"
            // keeps its leading space and trailing tab, so the lookup must trim them.
            env = c.env->starts_with('!') ? c.env->substr(1) : (root.path / *c.env).string();
            // The 6 is the length of "{root}", and only its first occurrence is replaced with the
            // temp root.
            if (auto at = env->find("{root}"); at != std::string::npos) env->replace(at, 6, root.path.string());
        }
        ScopedEnv var("TARVO_DESKTOP_CLI_BIN", env);
        // The bundle variable is unset so the bundle comes from the resource folder.
        ScopedEnv no_bundle("TARVO_DESKTOP_BACKEND_BUNDLE", std::nullopt);
        AppContext context{"/cwd", (root.path / "ws").string(), root.path / "res"};
        auto exe = c.with_executable ? std::optional<fs::path>(root.path / "app" / "quenda-code") : std::nullopt;
        auto found = find_desktop_backend(context, exe);
        // The error text is printed so a failed lookup shows why.
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->cli, root.path / c.chosen);
        EXPECT_EQ(found->bundle, root.path / "res/bin/desktop-backend/index.js");
    }
}

// A bundle variable that names a link to an existing file is taken as given: the link's own path
// comes back, not its target's.
TEST(Discovery, BundleOrderAndLinks) {
    TempDir root;
    write_file(root.path / "target.js", "");
    fs::create_symlink(root.path / "target.js", root.path / "link.js");
    // gone.js is never created, so this link points at nothing and must not count as a file.
    fs::create_symlink(root.path / "gone.js", root.path / "dangling.js");
    write_file(root.path / "ws/resources/bin/desktop-backend/index.js", "");
    // A CLI in the workspace's resources/bin lets every lookup succeed, so only the bundle choice
    // is tested.
    write_file(root.path / "ws/resources/bin/tarvo-cli", "");
    AppContext context{"/cwd", (root.path / "ws").string(), root.path / "res"};
    struct {
        const char* name;
        std::optional<std::string> env;
        fs::path chosen;
        // clang-format off
    } cases[] = {
        {"variable through a link", (root.path / "link.js").string(), root.path / "link.js"},
        {"dangling link is dropped", (root.path / "dangling.js").string(),
         root.path / "ws/resources/bin/desktop-backend/index.js"},
        {"development folder last", std::nullopt, root.path / "ws/resources/bin/desktop-backend/index.js"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv var("TARVO_DESKTOP_BACKEND_BUNDLE", c.env);
        ScopedEnv no_cli("TARVO_DESKTOP_CLI_BIN", std::nullopt);
        auto found = find_desktop_backend(context, std::nullopt);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->bundle, c.chosen);
    }
    // The resource folder's bundle beats the development folder's.
    write_file(root.path / "res/bin/desktop-backend/index.js", "");
    ScopedEnv no_bundle("TARVO_DESKTOP_BACKEND_BUNDLE", std::nullopt);
    // Both bundles now exist, and with the variable unset the resource folder's copy comes before
    // the workspace's.
    EXPECT_EQ(find_desktop_backend(context, std::nullopt)->bundle, root.path / "res/bin/desktop-backend/index.js");
}

// Whatever is missing, the lookup fails; the message says "found" only when the CLI was found, and
// it quotes both folders as given.
TEST(Discovery, NotFoundTextSaysWhetherTheCliWasFound) {
    ScopedEnv no_cli("TARVO_DESKTOP_CLI_BIN", std::nullopt);
    ScopedEnv no_bundle("TARVO_DESKTOP_BACKEND_BUNDLE", std::nullopt);
    struct {
        const char* name;
        bool cli, bundle;
        const char* word;
        // clang-format off
    } cases[] = {
        {"both missing", false, false, "missing"},
        {"bundle missing", true, false, "found"},
        {"cli missing", false, true, "missing"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string ws = (root.path / "ws").string();
        if (c.cli) write_file(root.path / "ws/resources/bin/tarvo-cli", "");
        if (c.bundle) write_file(root.path / "ws/resources/bin/desktop-backend/index.js", "");
        // The launch directory's leading and trailing spaces must appear untrimmed in the message.
        AppContext context{" launch dir ", ws, root.path / "res"};
        auto found = find_desktop_backend(context, std::nullopt);
        // The CLI alone, or the bundle alone, is not enough to succeed.
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), "desktop backend not found: needs the bundled Tarvo CLI (" + std::string(c.word) +
                                     ") and backend bundle. checked under workspace_root=" + ws +
                                     " and launch_cwd= launch dir ");
    }
}

}  // namespace
}  // namespace quenda
