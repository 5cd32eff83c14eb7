// The MCP settings file (path rules, creation, opening through a stub gio), the app icon
// switch and the workspace folder picker, against the real file system and a fake app.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/support/services_fixture.h"

namespace quenda::testing {
namespace {

namespace fs = std::filesystem;

// Sets and unsets process environment variables for one test and restores them after.
class EnvGuard {
public:
    // Restores each variable touched to its value before its first set: re-set if it existed,
    // otherwise unset.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // The original value is saved only on the first touch, so repeated sets in one test still
    // restore the pre-test value. A nullopt value unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    // Maps each touched variable name to its original value, with nullopt meaning it was unset.
    std::map<std::string, std::optional<std::string>> saved_;
};

// 23 bytes in all: "{\n" (2), the member line (19) and "}\n" (2).
const std::string kDefaultDocument = "{\n  \"mcpServers\": {}\n}\n";

// Sources are tried in this order: TARVO_MCP_SETTINGS_PATH used as-is, then TARVO_DATA_DIR plus
// settings/, then TARVO_DIR plus data/settings/, then HOME and then USERPROFILE plus
// .tarvo/data/settings/. For the TARVO variables, values that are blank after trimming (including
// U+2003) or not valid UTF-8 are skipped. HOME is neither trimmed nor skipped when empty, which
// yields a relative path. An invalid HOME falls through to USERPROFILE.
TEST(McpSettingsPath, EnvironmentTable) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::expected<std::string, std::string> path;
    };
    // The trailing 0xFF byte makes this value invalid UTF-8.
    const std::string invalid = "/x\xff";
    // clang-format off
    const Case cases[] = {
        {{{"TARVO_MCP_SETTINGS_PATH", " /etc/mcp.json\n"}, {"TARVO_DATA_DIR", "/d"}}, "/etc/mcp.json"},
        {{{"TARVO_MCP_SETTINGS_PATH", " \t"}, {"TARVO_DATA_DIR", "/d"}}, "/d/settings/tarvo_mcp_settings.json"},
        {{{"TARVO_DATA_DIR", "/d/"}, {"TARVO_DIR", "/t"}}, "/d/settings/tarvo_mcp_settings.json"},
        {{{"TARVO_DATA_DIR", "\u2003"}, {"TARVO_DIR", " /t "}}, "/t/data/settings/tarvo_mcp_settings.json"},
        {{{"TARVO_DIR", "/x"}, {"HOME", "/h"}}, "/x/data/settings/tarvo_mcp_settings.json"},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.tarvo/data/settings/tarvo_mcp_settings.json"},
        {{{"HOME", " /h "}}, " /h /.tarvo/data/settings/tarvo_mcp_settings.json"},  // untrimmed
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, ".tarvo/data/settings/tarvo_mcp_settings.json"},
        {{{"USERPROFILE", "/u"}}, "/u/.tarvo/data/settings/tarvo_mcp_settings.json"},
        {{{"HOME", invalid}, {"USERPROFILE", "/u"}}, "/u/.tarvo/data/settings/tarvo_mcp_settings.json"},
        {{{"TARVO_MCP_SETTINGS_PATH", invalid}, {"TARVO_DATA_DIR", invalid}, {"HOME", "/h"}},
         "/h/.tarvo/data/settings/tarvo_mcp_settings.json"},
        {{}, std::unexpected(std::string("neither HOME nor USERPROFILE is set"))},
        {{{"HOME", invalid}, {"TARVO_DIR", "  "}}, std::unexpected(std::string("neither HOME nor USERPROFILE is set"))},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The lookup reads only the row's own map, so the real process environment plays no part
        // in this test.
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto path = mcp_settings_path(env);
        if (c.path) {
            ASSERT_TRUE(path.has_value()) << *c.path;
            EXPECT_EQ(path->string(), *c.path);
        } else {
            ASSERT_FALSE(path.has_value());
            EXPECT_EQ(path.error(), c.path.error());
        }
    }
}

// A temp HOME and a stub gio first on PATH that records its arguments and exits with a code.
struct McpFixture {
    TempDir dir;
    EnvGuard env;
    fs::path home = dir.path / "home";
    fs::path log = dir.path / "gio.log";
    fs::path expected = home / ".tarvo/data/settings/tarvo_mcp_settings.json";

    // Writes a shell-script gio that appends each of its arguments, one per line, to the log and
    // then exits with gio_exit. The four higher-priority variables are cleared so that HOME
    // decides the path. The script's folder is put first on PATH so it is found before any real
    // gio.
    explicit McpFixture(int gio_exit = 0) {
        fs::create_directories(home);
        fs::create_directories(dir.path / "bin");
        const fs::path gio = dir.path / "bin/gio";
        write_file(gio, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\nexit " +
                            std::to_string(gio_exit) + "\n");
        fs::permissions(gio, fs::perms::owner_all);
        for (const char* name : {"TARVO_MCP_SETTINGS_PATH", "TARVO_DATA_DIR", "TARVO_DIR", "USERPROFILE"})
            env.set(name, std::nullopt);
        env.set("HOME", home.string());
        env.set("PATH", (dir.path / "bin").string() + ":" + std::getenv("PATH"));
    }
    // Returns an empty string when the stub never ran, because the log is only created on the
    // first call.
    std::string gio_calls() { return fs::exists(log) ? read_file(log) : ""; }
};

// With nothing on disk, the missing directories are created, the default document is written, and
// gio is run once as "open <path>".
TEST(McpSettingsFile, CreatedWithTheDefaultDocumentAndOpened) {
    McpFixture f;
    auto r = open_mcp_settings_file();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, f.expected.string());
    const std::string bytes = read_file(f.expected);
    EXPECT_EQ(bytes.size(), 23u);
    EXPECT_EQ(bytes, kDefaultDocument);
    EXPECT_EQ(f.gio_calls(), "open\n" + f.expected.string() + "\n");

    // A second call finds the file and only opens it.
    write_file(f.expected, "{\"mcpServers\":{\"x\":{}}}");
    // The file now exists, so the second call leaves its content alone.
    ASSERT_TRUE(open_mcp_settings_file().has_value());
    EXPECT_EQ(read_file(f.expected), "{\"mcpServers\":{\"x\":{}}}");
}

// Existing files are opened unchanged, even when empty or not valid JSON.
TEST(McpSettingsFile, ExistingContentIsNeverTouched) {
    for (const std::string content : {"", "not json at all {", "{\"mcpServers\": []}"}) {
        McpFixture f;
        fs::create_directories(f.expected.parent_path());
        write_file(f.expected, content);
        auto r = open_mcp_settings_file();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(read_file(f.expected), content);
        EXPECT_EQ(f.gio_calls(), "open\n" + f.expected.string() + "\n");
    }
    McpFixture f;  // a folder at the path is opened, not written to
    // A directory at the settings path is handed to gio as it is, with nothing created inside it.
    fs::create_directories(f.expected);
    ASSERT_TRUE(open_mcp_settings_file().has_value());
    EXPECT_TRUE(fs::is_directory(f.expected));
    EXPECT_TRUE(fs::is_empty(f.expected));
    EXPECT_EQ(f.gio_calls(), "open\n" + f.expected.string() + "\n");
}

TEST(McpSettingsFile, ExplicitPathWithWhiteSpaceAndRelativeHome) {
    McpFixture f;
    // The path contains a space and parent folders that do not exist yet.
    const fs::path explicit_path = f.dir.path / "a b/c/settings.json";
    // Surrounding whitespace is trimmed from the explicit path, the inner space is kept, and the
    // missing parents are created.
    f.env.set("TARVO_MCP_SETTINGS_PATH", "  " + explicit_path.string() + "\n");
    auto r = open_mcp_settings_file();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, explicit_path.string());
    EXPECT_EQ(read_file(explicit_path), kDefaultDocument);
    EXPECT_EQ(f.gio_calls(), "open\n" + explicit_path.string() + "\n");
}

// An expected message ending in ": " must be followed by some detail. Any other expected message
// must match exactly. In none of these cases is gio run.
TEST(McpSettingsFile, FailuresTable) {
    struct Case {
        std::string name;
        std::function<void(McpFixture&)> arrange;
        std::string error_prefix;
        bool gio_called;
    };
    // clang-format off
    const Case cases[] = {
        {"no home", [](McpFixture& f) { f.env.set("HOME", std::nullopt); }, "neither HOME nor USERPROFILE is set", false},
        {"parent is a file",
         [](McpFixture& f) {
             // A plain file stands where the data directory should be, so creating settings/
             // beneath it fails.
             write_file(f.dir.path / "plain", "keep");
             f.env.set("TARVO_DATA_DIR", (f.dir.path / "plain").string());
         },
         "failed creating MCP settings directory: ", false},
        {"dangling link", [](McpFixture& f) {
             // The link's target directory does not exist, so writing through the dangling symlink
             // fails.
             fs::create_directories(f.dir.path / "s");
             fs::create_symlink(f.dir.path / "missing/target.json", f.dir.path / "s/link.json");
             f.env.set("TARVO_MCP_SETTINGS_PATH", (f.dir.path / "s/link.json").string());
         },
         "failed writing MCP settings file: ", false},
        {"gio missing", [](McpFixture& f) { f.env.set("PATH", (f.dir.path / "nothing").string()); },
         "failed to open path: ", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        McpFixture f;
        c.arrange(f);
        auto r = open_mcp_settings_file();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
        // Messages with a trailing ": " carry a detail that is checked only for being present.
        if (c.error_prefix.ends_with(": ")) {
            EXPECT_GT(r.error().size(), c.error_prefix.size()) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.error_prefix) << c.name;
        }
        EXPECT_EQ(!f.gio_calls().empty(), c.gio_called) << c.name;
        // The blocking file must keep its content after the failed directory creation.
        if (c.name == "parent is a file") {
            EXPECT_EQ(read_file(f.dir.path / "plain"), "keep");
        }
    }
}

// The file is written before gio runs, so a non-zero exit reports an error but leaves the new
// default document in place.
TEST(McpSettingsFile, NonZeroExitOfGioKeepsTheNewFile) {
    McpFixture f(3);
    auto r = open_mcp_settings_file();
    ASSERT_FALSE(r.has_value());
    // The exact text, including its repeated wording, is what the error carries.
    EXPECT_EQ(r.error(), "start command exited with status exit status: 3");
    EXPECT_EQ(read_file(f.expected), kDefaultDocument);
}

// --- app icon ----------------------------------------------------------------------------

struct IconFixture : ServicesFixture {
    TempDir resources;
    fs::path icons = resources.path / "icons/app";
    // Copies the four bundled PNGs into a temporary resource folder and points the fake's resource
    // directory at it, so rows can damage the copies freely.
    IconFixture() {
        fs::create_directories(icons);
        for (const char* name : {"classic", "chip", "midnight", "hologram"})
            fs::copy_file(fs::path(QUENDA_SOURCE_DIR) / "resources/icons/app" / (std::string(name) + ".png"),
                          icons / (std::string(name) + ".png"));
        app.resource_dir_result = resources.path;
    }
    // Keeps only the icon operations recorded by the fake app.
    std::vector<std::string> icon_ops() {
        std::vector<std::string> out;
        for (auto& op : app.ops())
            if (op.starts_with("set_icon")) out.push_back(op);
        return out;
    }
};

// Each known name succeeds with true and records one 256x256 icon on the main window, while the
// tray records none.
TEST(AppIcon, FourNamesSwitchTheMainWindowIcon) {
    IconFixture f;
    for (const char* name : {"classic", "chip", "midnight", "hologram"}) {
        auto r = set_app_icon(f.app, name);
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        EXPECT_TRUE(*r);
    }
    EXPECT_EQ(f.icon_ops(), std::vector<std::string>(4, "set_icon 256x256"));
    EXPECT_TRUE(f.tray.icons.empty()) << "the tray keeps its own icon";
}

// Names must match one of the four exactly: case, a leading space, an extension or a path is
// rejected as unknown before any resource lookup. The remaining rows fail at resolving, finding,
// decoding or applying the image.
TEST(AppIcon, ChecksTable) {
    struct Case {
        std::string icon;
        std::function<void(IconFixture&)> arrange;
        std::string error;
    };
    // Computes the missing file's full path, which the missing-resource message ends with.
    const auto classic_path = [](IconFixture& f) { return (f.icons / "classic.png").string(); };
    // clang-format off
    const Case cases[] = {
        {"Chip", nullptr, "unknown app icon: Chip"},
        {" chip", nullptr, "unknown app icon:  chip"},
        {"", nullptr, "unknown app icon: "},
        {"chip.png", nullptr, "unknown app icon: chip.png"},
        {"../app/chip", nullptr, "unknown app icon: ../app/chip"},
        {"classic",
         [](IconFixture& f) { f.app.resource_dir_result = std::unexpected(std::string("no resource dir")); },
         "failed resolving app icon resource: no resource dir"},
        {"classic", [](IconFixture& f) { fs::remove(f.icons / "classic.png"); }, "app icon resource missing: "},
        {"midnight",
         [](IconFixture& f) {
             // A directory in place of the PNG makes loading the image fail.
             fs::remove(f.icons / "midnight.png");
             fs::create_directory(f.icons / "midnight.png");
         },
         "failed loading app icon image: "},
        {"chip", [](IconFixture& f) { write_file(f.icons / "chip.png", std::string("\0\0\1\0\1\0\x10\x10", 8)); },
         "failed loading app icon image: "},
        {"chip",
         [](IconFixture& f) {
             // Keeps only the first half of the real PNG, so decoding hits truncated data.
             const std::string full = read_file(f.icons / "chip.png");
             write_file(f.icons / "chip.png", full.substr(0, full.size() / 2));
         },
         "failed loading app icon image: "},
        {"chip", [](IconFixture& f) { write_file(f.icons / "chip.png", ""); }, "failed loading app icon image: "},
        {"hologram", [](IconFixture& f) { f.app.main_window_exists = false; }, "main window is unavailable"},
        {"hologram", [](IconFixture& f) { f.app.fail_ops["set_icon"] = true; }, "failed switching taskbar icon: "},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each row gets a fresh fixture, so damage done by one row never carries into the next.
        IconFixture f;
        if (c.arrange) c.arrange(f);
        auto r = set_app_icon(f.app, c.icon);
        ASSERT_FALSE(r.has_value()) << c.icon;
        std::string expected = c.error;
        if (expected == "app icon resource missing: ") expected += classic_path(f);
        // Messages ending in ": " are checked as prefixes followed by detail. "unknown app icon: "
        // (for the empty name) is excluded by its "unknown" start and compared exactly.
        if (expected.ends_with(": ") && !c.error.starts_with("unknown")) {
            EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
            EXPECT_GT(r.error().size(), expected.size()) << r.error();
        } else {
            EXPECT_EQ(r.error(), expected);
        }
        // Only the row where set_icon itself fails reaches the window, so every other row must
        // record no icon operation.
        if (!c.error.starts_with("failed switching")) {
            EXPECT_TRUE(f.icon_ops().empty()) << c.icon;
        }
    }
}

// --- workspace folder picker -------------------------------------------------------------

TEST(FolderPicker, StartFolderIsTrimmedOrNone) {
    // The start folder is trimmed of ASCII and Unicode white space (such as U+00A0 and U+2028). An
    // absent, empty or blank value becomes no start folder. The dialog is cancelled, so each call
    // returns nullopt.
    struct Case {
        std::optional<std::string> initial;
        std::optional<std::string> start;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {" \t\n ", std::nullopt},
        {"\n /home/u/project \r\n", "/home/u/project"}, {"\u00a0/srv/x y\u2028", "/srv/x y"},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        // An engaged optional holding nullopt makes the fake dialog answer as cancelled.
        f.dialogs.auto_answer = std::optional<fs::path>(std::nullopt);
        EXPECT_EQ(pick_workspace_directory(f.app, c.initial), std::nullopt);
        ASSERT_EQ(f.dialogs.opened(), 1u);
        EXPECT_EQ(f.dialogs.start_folders()[0], c.start);
    }
}

// A chosen path comes back as text, with its bytes 0xFF and 0xFE each replaced by U+FFFD. If the
// event loop refuses or drops the posted closure, no dialog opens. If the completion is dropped,
// the dialog opens and the call still returns nullopt.
TEST(FolderPicker, AnswersTable) {
    struct Case {
        std::string name;
        std::function<void(ServicesFixture&)> arrange;
        std::optional<std::string> answer;
        std::size_t dialogs;
    };
    // clang-format off
    const Case cases[] = {
        {"chosen", [](ServicesFixture& f) { f.dialogs.auto_answer = std::optional<fs::path>("/srv/work space"); },
         "/srv/work space", 1},
        {"lossy", [](ServicesFixture& f) { f.dialogs.auto_answer = std::optional<fs::path>("/srv/a\xff\xfe" "b"); },
         "/srv/a\uFFFD\uFFFDb", 1},
        {"cancelled", [](ServicesFixture& f) { f.dialogs.auto_answer = std::optional<fs::path>(std::nullopt); },
         std::nullopt, 1},
        {"loop refuses", [](ServicesFixture& f) { f.app.refuse_posts = true; }, std::nullopt, 0},
        {"closure dropped", [](ServicesFixture& f) { f.app.drop_posts = true; }, std::nullopt, 0},
        {"completion dropped", [](ServicesFixture& f) { f.dialogs.drop_completion = true; }, std::nullopt, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        c.arrange(f);
        EXPECT_EQ(pick_workspace_directory(f.app, "/tmp"), c.answer) << c.name;
        EXPECT_EQ(f.dialogs.opened(), c.dialogs) << c.name;
    }
}

// Runs the picker on its own thread and waits until the dialog is open. The main thread can still
// flush work, and the result stays pending until the dialog is answered on the main thread.
TEST(FolderPicker, TaskWaitsForTheUserWithoutHoldingTheMainThread) {
    ServicesFixture f;
    auto answer = std::async(std::launch::async, [&] { return pick_workspace_directory(f.app, std::nullopt); });
    ASSERT_TRUE(eventually([&] { return f.dialogs.opened() == 1; }));
    f.app.flush();  // the main thread is free while the dialog is open
    // After 50 ms the task is still blocked waiting for the user's choice.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    f.app.on_main([&] { f.dialogs.answer(fs::path("/chosen")); });
    EXPECT_EQ(answer.get(), "/chosen");
}

}  // namespace
}  // namespace quenda::testing
