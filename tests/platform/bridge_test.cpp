// The bridge of a window on the fake application: the permission check before anything runs,
// the page's listeners, the answers' text and the thread they are handed over on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge.h"
#include "tests/support/fake_app_handle.h"

// Allocations of this test executable go through these, so that a test can make one of them
// fail: the n-th allocation of a thread from the moment it arms the failure.
namespace {
thread_local long allocations_until_failure = 0;  // 0: none fails
thread_local bool allocation_failed = false;
}  // namespace

// GCC sees the free() of a block from operator new once the two are inlined into one caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace quenda {
namespace {

using testing::FakeAppHandle;

struct BridgeFixture : ::testing::Test {
    FakeAppHandle app;
    std::vector<std::string> replies;
    std::vector<std::thread::id> reply_threads;
    std::vector<std::string> scripts;
    std::vector<std::string> checked;     // "<command> <label> <own|foreign> <url>"
    std::vector<std::string> dispatched;  // commands that reached the dispatcher
    std::string refusal;                  // non-empty: the permission check refuses with it
    std::shared_ptr<Responder> kept;      // a call the dispatcher answers later
    bool dispatcher_knows = true;
    bool dispatcher_throws = false;

    Bridge bridge{app, "main",
                  [this](std::string_view command, const CallOrigin& origin) -> std::expected<void, std::string> {
                      checked.push_back(std::string(command) + " " + std::string(origin.window_label) +
                                        (origin.own_origin ? " own " : " foreign ") + std::string(origin.page_url));
                      if (!refusal.empty()) return std::unexpected(refusal);
                      return {};
                  },
                  [this](AppHandle&, Invoke invoke) {
                      dispatched.push_back(invoke.command);
                      if (dispatcher_throws) throw std::runtime_error("broke");
                      if (!dispatcher_knows) return false;
                      if (invoke.command == "later") kept = invoke.responder;
                      else invoke.responder->resolve_json("\"done\"");
                      return true;
                  },
                  [this](const std::string& script) { scripts.push_back(script); }};

    // Sends one message as the page does, on the fake main thread, where the bridge lives.
    void send(const std::string& message, MessageExtent extent = MessageExtent::whole) {
        app.on_main([&] {
            bridge.receive(message, extent, [this](std::string answer) {
                replies.push_back(std::move(answer));
                reply_threads.push_back(std::this_thread::get_id());
            });
        });
    }
    void on_page(std::string url, bool own) {
        app.on_main([&] { bridge.page_changed(std::move(url), own); });
    }
    std::string last_reply() { return replies.empty() ? "<none>" : replies.back(); }
};

TEST_F(BridgeFixture, EveryCallPassesThePermissionCheckFirst) {
    on_page("quenda://localhost/index.html", true);
    send("1\n\"quit_app\"\n{}");
    EXPECT_EQ(last_reply(), R"({"id":1,"ok":"done"})");
    EXPECT_EQ(checked, std::vector<std::string>{"quit_app main own quenda://localhost/index.html"});

    // Refused: neither the dispatcher nor the bridge's own event commands run.
    refusal = "command plugin:event|listen not allowed by the main window's capability";
    on_page("http://127.0.0.1:9/x.html", false);
    send("2\n\"plugin:event|listen\"\n{\"event\":\"e\",\"handler\":1}");
    EXPECT_EQ(last_reply(),
              R"({"id":2,"err":"command plugin:event|listen not allowed by the main window's capability"})");
    EXPECT_EQ(checked.back(), "plugin:event|listen main foreign http://127.0.0.1:9/x.html");
    EXPECT_FALSE(bridge.is_listening("e"));
    send("3\n\"quit_app\"\n{}");
    EXPECT_EQ(dispatched, std::vector<std::string>{"quit_app"});

    // A closed window has no page: nothing it asks for counts as the application's own.
    refusal.clear();
    app.on_main([&] { bridge.page_closed(); });
    send("4\n\"quit_app\"\n{}");
    EXPECT_EQ(checked.back(), "quit_app main foreign ");
}

TEST_F(BridgeFixture, AnswersForMalformedUnknownAndFailingCalls) {
    on_page("quenda://localhost/index.html", true);
    struct Case {
        std::string message;
        std::function<void(BridgeFixture&)> arrange;
        std::string reply;
    };
    // clang-format off
    const Case cases[] = {
        {"7 no name", [](BridgeFixture&) {}, R"({"id":7,"err":"malformed command message"})"},
        {"8\n{\"a\":1}\n{}", [](BridgeFixture&) {}, R"({"id":8,"err":"malformed command name: command name is not a string"})"},
        {"9\n\"no_such\"\n{}", [](BridgeFixture& f) { f.dispatcher_knows = false; }, R"({"id":9,"err":"command no_such not found"})"},
        {"10\n\"set_app_icon\"\n{}", [](BridgeFixture& f) { f.dispatcher_throws = true; },
         R"({"id":10,"err":"command set_app_icon failed: broke"})"},
        {"11\n\"plugin:event|listen\"\n{\"event\":\"e\"}", [](BridgeFixture&) {},
         R"({"id":11,"err":"invalid args for command plugin:event|listen: expected event and handler"})"},
        {"12\n\"plugin:event|emit\"\n{}", [](BridgeFixture&) {},
         R"({"id":12,"err":"invalid args for command plugin:event|emit: expected event"})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        dispatcher_knows = true;
        dispatcher_throws = false;
        c.arrange(*this);
        const std::size_t before = replies.size();
        send(c.message);
        ASSERT_EQ(replies.size(), before + 1);
        EXPECT_EQ(replies.back(), c.reply);
    }
    EXPECT_EQ(command_not_found_text("a|b"), "command a|b not found");
}

// The head of a message too long to cross whole is refused before anything is asked or run,
// however ordinary a call it would make.
TEST_F(BridgeFixture, ACutMessageIsRefusedBeforeAnythingRuns) {
    on_page("quenda://localhost/index.html", true);
    send("5\n\"quit_app\"\n{}", MessageExtent::cut);
    EXPECT_EQ(last_reply(), R"({"id":5,"err":"invalid args for command `quit_app`: larger than 1048576 bytes"})");
    send("6\n\"plugin:event|listen\"\n{\"event\":\"e\",\"handler\":1}", MessageExtent::cut);
    EXPECT_EQ(last_reply(),
              R"({"id":6,"err":"invalid args for command `plugin:event|listen`: larger than 1048576 bytes"})");
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(dispatched.empty());
    EXPECT_FALSE(bridge.is_listening("e"));
}

// Each allocation that handling one call makes until it is answered fails in turn, from
// reading its message to answering it: the call is answered once, with the error, and nothing
// is thrown at the transport.
TEST_F(BridgeFixture, AnAllocationThatFailsAnswersItsCall) {
    on_page("quenda://localhost/index.html", true);
    const std::string message = R"(21
"set_tray_status"
{"hubHealthy":true,"runningSessions":2,"more":[1,"a text longer than a short string",{"b":null}]})";
    std::vector<std::string> errors;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::vector<std::string> answers;
        answers.reserve(2);
        bool failed = false;
        bool thrown = false;
        app.on_main([&] {
            allocation_failed = false;
            allocations_until_failure = n;
            try {
                bridge.receive(message, MessageExtent::whole, [&](std::string answer) {
                    allocations_until_failure = 0;  // handed over: the call's handling is done
                    answers.push_back(std::move(answer));
                });
            } catch (...) {
                thrown = true;
            }
            allocations_until_failure = 0;
            failed = allocation_failed;
        });
        EXPECT_FALSE(thrown);
        ASSERT_EQ(answers.size(), 1u);
        if (!failed) {
            EXPECT_EQ(answers[0], R"({"id":21,"ok":"done"})");
            break;
        }
        const auto answer = nlohmann::json::parse(answers[0]);
        EXPECT_EQ(answer["id"], 21);
        ASSERT_TRUE(answer.contains("err")) << answers[0];
        errors.push_back(answer["err"]);
    }
    // Among them the reading of the arguments; every one is answered with why.
    EXPECT_NE(std::find(errors.begin(), errors.end(), "command set_tray_status failed: std::bad_alloc"), errors.end());
    for (const auto& error : errors) EXPECT_TRUE(error.ends_with(": std::bad_alloc")) << error;
}

TEST_F(BridgeFixture, ListenersOfTheShownDocumentGetTheirEvents) {
    on_page("quenda://localhost/index.html", true);
    send("1\n\"plugin:event|listen\"\n{\"event\":\"tick\",\"handler\":5}");
    EXPECT_EQ(last_reply(), R"({"id":1,"ok":5})");
    send("2\n\"plugin:event|listen\"\n{\"event\":\"tick\",\"handler\":6}");
    EXPECT_TRUE(dispatched.empty());  // the bridge's own commands

    app.on_main([&] { bridge.emit("tick", R"({"n":1})"); });
    app.on_main([&] { bridge.emit("other", "null"); });
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], bridge_event_script("tick", R"({"n":1})"));
    EXPECT_EQ(scripts[0], R"(window.__QUENDA_EVENT__ && window.__QUENDA_EVENT__("tick", "{\"n\":1}");)");

    // The event stays listened to while one of its handlers is left.
    send("3\n\"plugin:event|unlisten\"\n{\"event\":\"tick\",\"eventId\":5}");
    EXPECT_TRUE(bridge.is_listening("tick"));
    send("4\n\"plugin:event|unlisten\"\n{\"event\":\"tick\",\"eventId\":6}");
    EXPECT_FALSE(bridge.is_listening("tick"));

    // The page emits to itself through the bridge.
    send("5\n\"plugin:event|listen\"\n{\"event\":\"tick\",\"handler\":7}");
    send("6\n\"plugin:event|emit\"\n{\"event\":\"tick\",\"payload\":[1]}");
    EXPECT_EQ(last_reply(), R"({"id":6,"ok":null})");
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], bridge_event_script("tick", "[1]"));

    // A page of another origin gets nothing, and a new document starts without listeners.
    on_page("http://127.0.0.1:9/", false);
    app.on_main([&] { bridge.emit("tick", "null"); });
    EXPECT_EQ(scripts.size(), 2u);
    on_page("quenda://localhost/index.html", true);
    app.on_main([&] { bridge.document_committed(); });
    EXPECT_FALSE(bridge.is_listening("tick"));
}

TEST_F(BridgeFixture, AnAnswerFromAnotherThreadIsRepliedOnTheMainThread) {
    on_page("quenda://localhost/index.html", true);
    send("3\n\"later\"\n{}");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(replies.empty());
    std::thread::id main_thread;
    app.on_main([&] { main_thread = std::this_thread::get_id(); });
    std::thread worker([&] { kept->resolve_json("[1,2]"); });
    worker.join();
    app.flush();  // what was posted to the main thread has run
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], R"({"id":3,"ok":[1,2]})");
    EXPECT_EQ(reply_threads[0], main_thread);
}

}  // namespace
}  // namespace quenda
