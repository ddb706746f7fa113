// The single-instance guard over a Unix socket, without a window.
#include "window/webview_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace instance = oskavel_desktop::webview_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls acquire on real sockets in a temporary directory and checks which outcome it returns:
// Listening, HandedOver or NotListening. The first call owns the socket; a later one with the same
// directory and id delivers its message there, and the owner notices it through accept_handover.
// release gives the socket up, while retire also returns a handle that holds later launches back
// until it is reset. A second call in the same process plays the second launch.
constexpr std::string_view app_id = "app.oskavel.test";

class WebviewInstance : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("oskavel-instance-" + std::to_string(getpid()));
        // Process ids are reused, so a directory left by an earlier run is cleared before its
        // socket can decide a result.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string socket() const { return instance::socket_path(dir_.string(), app_id); }
    fs::path dir_;
};

TEST_F(WebviewInstance, SecondLaunchHandsOverToTheRunningOne) {
    auto first = instance::acquire(dir_.string(), app_id, "first");
    auto* listening = std::get_if<instance::Listening>(&first);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->socket_path, socket());
    EXPECT_EQ(fs::status(socket()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // With no launch waiting, this must return false at once; blocking would hang the test.
    EXPECT_FALSE(instance::accept_handover(listening->listener.get()));

    auto second = instance::acquire(dir_.string(), app_id, instance::handover_message("/home", {}));
    EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(second));
    // Nobody was accepting when the second acquire returned: on this single thread the connection
    // waited in the kernel until now. Accepting uses it up, so the next call finds nothing.
    EXPECT_TRUE(instance::accept_handover(listening->listener.get()));
    EXPECT_FALSE(instance::accept_handover(listening->listener.get()));

    instance::release(*listening);
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(WebviewInstance, SocketLeftByACrashDoesNotBlockTheNextStart) {
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket();
        // copy() writes no terminator; the zeroed address supplies it.
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // bound, never listened, never removed: what a crash leaves
    }
    ASSERT_TRUE(fs::is_socket(socket()));
    auto guard = instance::acquire(dir_.string(), app_id, "m");
    ASSERT_TRUE(std::holds_alternative<instance::Listening>(guard));
    // Handing over to the guard, which is still alive, proves that the leftover was replaced by a
    // socket that really listens.
    EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(instance::acquire(dir_.string(), app_id, "m")));
}

TEST_F(WebviewInstance, SomethingElseInThePlaceOfTheSocketIsLeftAlone) {
    std::ofstream(socket()) << "not ours";
    auto guard = instance::acquire(dir_.string(), app_id, "m");
    // connect() on a regular file is refused like a dead socket; it must not be removed for it.
    ASSERT_TRUE(std::holds_alternative<instance::NotListening>(guard));
    EXPECT_TRUE(fs::is_regular_file(socket()));
}

TEST_F(WebviewInstance, ReleaseKeepsASocketThatAnotherInstanceMadeSince) {
    auto first = instance::acquire(dir_.string(), app_id, "m");
    auto& listening = std::get<instance::Listening>(first);
    // Removing the name does not close the first listener, but the next acquire finds nothing at
    // the path and makes its own socket. release must then recognise that the file there is no
    // longer its own, since the path is the same.
    fs::remove(socket());
    auto second = instance::acquire(dir_.string(), app_id, "m");
    ASSERT_TRUE(std::holds_alternative<instance::Listening>(second));
    instance::release(listening);
    EXPECT_TRUE(fs::is_socket(socket()));
}

// A window closed while its process still puts sources back: a launch meanwhile waits for that
// process to end instead of starting beside it on the same catalog, then starts as usual.
TEST_F(WebviewInstance, ALaunchWaitsForARetiredInstanceToEnd) {
    auto first = instance::acquire(dir_.string(), app_id, "m");
    auto held = instance::retire(std::get<instance::Listening>(first));
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(fs::exists(socket()));

    auto second = std::async(std::launch::async, [&] { return instance::acquire(dir_.string(), app_id, "m"); });
    // EXPECT, not ASSERT: a future from std::async waits in its destructor and is destroyed before
    // held, so returning early here would hang.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the launch started beside the ending one";
    held.reset();  // the process ends
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<instance::Listening>(second.get()));
}

TEST_F(WebviewInstance, TooLongAPathStartsWithoutListening) {
    // 120 characters in one component already exceed the 108 bytes Linux gives sun_path.
    std::string deep = (dir_ / std::string(120, 'd')).string();
    auto guard = instance::acquire(deep, app_id, "m");
    ASSERT_TRUE(std::holds_alternative<instance::NotListening>(guard));
    EXPECT_TRUE(std::get<instance::NotListening>(guard).reason.starts_with("the instance socket path is too long"));
}

TEST(WebviewInstanceMessage, CarriesTheWorkingDirectoryAndArguments) {
    // The lone \xff is not valid UTF-8 and arrives as the replacement character, where a dialog
    // path would be refused.
    std::vector<std::string> args{"/usr/bin/oskavel", "a\"b", "\xff"};
    EXPECT_EQ(instance::handover_message("/home/u", args),
              R"({"cwd":"/home/u","args":["/usr/bin/oskavel","a\"b","�"]})");
}

}  // namespace
