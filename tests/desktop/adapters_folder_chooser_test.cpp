/*
 * Exercises the folder picker against a private D-Bus daemon, a fake FileChooser portal and shell
 * scripts that stand in for zenity. PrivateBus provides the bus, FakePortal holds back its answer
 * until the test gives one, Desktop builds a home folder and a PATH of its own, and Replies
 * collects what the picker reports from other threads. A typical test calls pick, waits until the
 * portal has seen the call, gives the answer and checks that exactly one reply arrived. The URI,
 * download folder and window id parsers are tested directly, without a bus.
 */
#include "desktop/adapters/folder_chooser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/log.hpp"
#include "dbus_fixture.hpp"
#include "desktop/adapters/child.hpp"
#include "support/fake_portal.hpp"
#include "support.hpp"

namespace picker = holvane_desktop::adapters::picker;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A dbus-daemon of the test's own, listening in a temporary folder, ended by its pid.
class PrivateBus {
 public:
  // Writes a configuration that lets every peer own names and send to others, starts the daemon in
  // the foreground and reads the address it prints. A failure at any step leaves address_ empty,
  // which PortalDialog::SetUp turns into a test failure.
  PrivateBus() {
    const fs::path config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    holvane_desktop::adapters::child::Spawn spec;
    spec.program = "/usr/bin/dbus-daemon";
    spec.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"};
    spec.stdout_fd = fds[1];
    const auto pid = holvane_desktop::adapters::child::spawn(spec);
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      return;
    }
    pid_ = *pid;
    // The address comes as one line; wait for it at most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[512];
    while (address_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      // Polling in steps of 100 ms lets the loop look at its deadline again even when the daemon
      // prints nothing.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // End of file before a newline means the daemon ended without giving a whole address.
      if (n <= 0) break;
      address_.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Only a complete line counts: a partial address is thrown away, because connecting to a
    // cut-off path would fail in a way that is harder to understand.
    if (const size_t nl = address_.find('\n'); nl != std::string::npos) {
      address_.resize(nl);
    } else {
      address_.clear();
    }
  }
  // Waiting after the signal reaps the daemon before dir_, which holds its socket, is destroyed;
  // members go only after this body has run.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      holvane_desktop::adapters::child::wait_for(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The portal's FileChooser, served by the test on the private bus. It answers OpenFile at once
// with the request's handle and sends the Response signal once the test says what it is.
class FakePortal {
 public:
  using Call = test_support::FakeFileChooser::Call;
  using Answer = test_support::FakeFileChooser::Answer;

  FakePortal()
      : answer_(promise_.get_future().share()),
        chooser_(sdbus::createSessionBusConnection("org.freedesktop.portal.Desktop"), [this](const Call&) -> std::optional<Answer> {
          // The loop thread waits here for the test.
          if (answer_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
          // The future is shared, so it can be read more than once: a second OpenFile call on the
          // same portal would get the same answer.
          return answer_.get();
        }) {}
  // Releases a handler that still waits for an answer, so that destroying chooser_ need not sit
  // out the 10 s. If the test has answered already, set_value throws future_error, which is
  // expected here and dropped.
  ~FakePortal() {
    try {
      promise_.set_value({2, {}});
    } catch (const std::future_error&) {
    }
  }

  // Works once per portal, since a promise takes a single value; a test that needs another answer
  // makes a new FakePortal.
  void answer(Answer a) { promise_.set_value(std::move(a)); }
  std::vector<Call> calls() const { return chooser_.calls(); }

 private:
  std::promise<Answer> promise_;
  std::shared_future<Answer> answer_;
  test_support::FakeFileChooser chooser_;  // last: its loop thread uses the answer
};

// Every call of a reply, from whichever thread.
class Replies {
 public:
  // The returned function holds a pointer to this object, so the Replies must outlive every dialog
  // it was given to.
  holvane_core::ports::FolderReply reply() {
    return [this](std::optional<fs::path> folder) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(folder));
    };
  }
  std::vector<std::optional<fs::path>> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Returns at the first reply. A test that wants to rule out a second one has to wait a little
  // longer and then look at got().
  bool wait_one() {
    return test_support::eventually([&] { return !got().empty(); });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<fs::path>> got_;
};

// A home with Downloads named in user-dirs.dirs, and a PATH that holds only the test's programs.
struct Desktop {
  // The order of the members matters: the paths below are built from dir, and env is destroyed
  // before dir, so the variables are restored before the folder they point into goes away.
  TempDir dir;
  ScopedEnv env;
  fs::path home = dir.path() / "home";
  fs::path downloads = home / "Down loads";
  fs::path bin = dir.path() / "bin";

  Desktop() {
    fs::create_directories(downloads);
    fs::create_directories(home / ".config");
    fs::create_directories(bin);
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# user dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n";
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // With the PATH reduced to this empty folder, a zenity installed on the machine cannot be
    // found, and none exists until add_zenity writes one.
    env.set("PATH", bin.string());
  }

  // A zenity that records its arguments, prints `output` and exits with `status`.
  void add_zenity(const std::string& output, int status) const {
    // The script ends each argument with a NUL byte, so spaces and line breaks inside an argument
    // survive for zenity_args. The output is pasted between single quotes and must not contain one
    // itself.
    const fs::path file = bin / "zenity";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                        << (dir.path() / "zenity.args").string() << "'\nprintf '%s' '" << output << "'\nexit "
                        << status << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> zenity_args() const {
    const std::string text = test_support::read_file(dir.path() / "zenity.args");
    std::vector<std::string> args;
    // Each argument is closed by its own NUL, so "a\0b\0" gives "a" and "b", and the loop stops
    // when start reaches the size, with no empty argument at the end.
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
};

}  // namespace

// The scheme may be in capitals and the host may be empty or "localhost"; another host gives
// nothing. Escapes are decoded once, so "a%25b" becomes "a%b", while a query and fragment are cut
// off. An incomplete escape, a non-hexadecimal one and an encoded NUL byte each refuse the whole
// URI.
TEST(PathFromUri, DecodesLocalFileUris) {
  const std::pair<std::string_view, std::optional<fs::path>> cases[] = {
      {"file:///home/u/My%20Photos", fs::path("/home/u/My Photos")},
      {"file://localhost/srv/a%2fb", fs::path("/srv/a/b")},
      {"FILE:///x/%C3%A9t%C3%A9", fs::path("/x/\xc3\xa9t\xc3\xa9")},
      {"file:///a%25b?query#frag", fs::path("/a%b")},
      {"file://server/share", std::nullopt},
      {"https://example.org/x", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(picker::path_from_uri(uri), expected) << uri;
}

TEST(DownloadDir, FollowsUserDirsOrGivesNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / ".config");
  fs::create_directories(config);
  // The result for this link is expected to be the link's own path, not the folder it leads to.
  fs::create_directory_symlink(home / "Downloads", home / "link");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // user-dirs.dirs in XDG_CONFIG_HOME; nothing: no file
    std::optional<fs::path> expected;
  };
  // The home folder itself does not count as a download folder, nor does a folder that is missing
  // or a value that is neither absolute nor under $HOME. A commented-out line is ignored, and of
  // two settings the later one wins.
  const Case cases[] = {
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"" + (home / "Downloads").string() + "\"\n", home / "Downloads"},
      {"link to a folder", "  XDG_DOWNLOAD_DIR=\"$HOME/link\"\n", home / "link"},
      {"last line counts", "XDG_DOWNLOAD_DIR=\"$HOME/none\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"home alone", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"missing folder", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", std::nullopt},
      {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Downloads\"\n# XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    // Removes what the case before wrote; otherwise the "no file" case would read the settings of
    // its predecessor.
    fs::remove(config / "user-dirs.dirs");
    if (c.file) std::ofstream(config / "user-dirs.dirs") << *c.file;
    EXPECT_EQ(picker::download_dir(), c.expected);
  }
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", "config");
  // This file is written only now, so none of the cases above could have been answered from
  // ~/.config by mistake.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  EXPECT_EQ(picker::download_dir(), home / "Downloads");
}

// Each test gets a daemon and a home of its own. The members are built before SetUp runs, so the
// bus address is known, or known to be empty, by then. Connections must be opened only after SetUp
// has put that address into the environment.
class PortalDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_FALSE(bus_.address().empty()) << "the private dbus-daemon did not start";
    desktop_.env.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  PrivateBus bus_;
  Desktop desktop_;
};

// The dialog starts in the download folder, `pick` returns while it is open, and the chosen
// folder's URI comes back as a path, once.
TEST_F(PortalDialog, ReturnsAtOnceAndRepliesWithTheChosenFolder) {
  FakePortal portal;
  desktop_.add_zenity("/not/this\n", 0);
  Replies replies;
  // The picker is a temporary that is gone at the end of this statement, so the open dialog and
  // its reply must not depend on the picker object still existing.
  picker::PortalFolderPicker().pick("Folder for Pixel 8", "x11:1e00007", replies.reply());
  ASSERT_TRUE(test_support::eventually([&] { return !portal.calls().empty(); }));
  // The portal is still waiting for the test's answer, so a reply at this point could only be a
  // wrong one.
  EXPECT_TRUE(replies.got().empty());

  const auto call = portal.calls().front();
  EXPECT_EQ(call.parent_window, "x11:1e00007");
  EXPECT_EQ(call.title, "Folder for Pixel 8");
  EXPECT_TRUE(call.options.at("directory").get<bool>());
  EXPECT_FALSE(call.options.at("multiple").get<bool>());
  const std::string start = desktop_.downloads.string();
  // The portal takes the folder as raw bytes closed by a NUL, not as text or a URI, so the space
  // in "Down loads" stays a plain space.
  std::vector<uint8_t> expected_start(start.begin(), start.end());
  expected_start.push_back(0);
  EXPECT_EQ(call.options.at("current_folder").get<std::vector<uint8_t>>(), expected_start);

  // Response code 0 means that the user chose. The "Pixel" folder is never created, so the picker
  // must pass on a path that does not exist yet.
  portal.answer({0, {"file://" + desktop_.home.string() + "/Down%20loads/Pixel"}});
  ASSERT_TRUE(replies.wait_one());
  // Gives a wrongly repeated reply time to arrive before the list is compared as a whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{desktop_.downloads / "Pixel"}));
  EXPECT_FALSE(fs::exists(desktop_.dir.path() / "zenity.args"));
}

TEST_F(PortalDialog, CancellingRepliesWithNothingOnce) {
  FakePortal portal;
  // Points the setting at a folder that does not exist, so there is no start folder and the option
  // has to be left out altogether.
  std::ofstream(desktop_.home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n";
  Replies replies;
  picker::PortalFolderPicker().pick("t", "", replies.reply());
  ASSERT_TRUE(test_support::eventually([&] { return !portal.calls().empty(); }));
  EXPECT_FALSE(portal.calls().front().options.contains("current_folder"));
  // Code 1 is the portal's answer for a dialog the user cancelled, and it carries no URIs.
  portal.answer({1, {}});
  ASSERT_TRUE(replies.wait_one());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{std::nullopt}));
}

// No portal on the bus, or no bus at all: zenity asks instead, attached to the parent window
// where that is an X11 window.
TEST_F(PortalDialog, WithoutAPortalZenityAsks) {
  struct Case {
    std::string name;
    bool bus;
    std::string parent;
    std::string output;
    int status;
    std::optional<fs::path> expected;
    std::vector<std::string> attach;
  };
  // The parent's id is hexadecimal, while the expected zenity argument is decimal: 1e00007 becomes
  // 31457287 and A0 becomes 160. A Wayland parent has no X11 id, so its case expects no attach
  // argument. Exit status 1 with no output stands for a cancelled dialog.
  const Case cases[] = {
      {"chosen", true, "x11:1e00007", "/media/usb/Phone photos\n", 0, fs::path("/media/usb/Phone photos"), {"--attach=31457287"}},
      {"cancelled", true, "", "", 1, std::nullopt, {}},
      {"no bus", false, "x11:A0", "/srv/x\n", 0, fs::path("/srv/x"), {"--attach=160"}},
      {"wayland", true, "wayland:abc", "/srv/y\n", 0, fs::path("/srv/y"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Nothing listens at this path, so connecting fails. The ScopedEnv of this round puts the
    // fixture's bus address back for the next case.
    if (!c.bus) env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop_.dir.path() / "no-bus").string());
    desktop_.add_zenity(c.output, c.status);
    Replies replies;
    picker::PortalFolderPicker().pick("Folder for -x", c.parent, replies.reply());
    ASSERT_TRUE(replies.wait_one());
    EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{c.expected}));
    // The slash at the end of the file name makes zenity open inside the folder instead of
    // selecting it in its parent. Joining the title with "=" keeps "-x" from being read as an
    // option.
    std::vector<std::string> expected_args{"--file-selection", "--directory", "--title=Folder for -x",
                                           "--filename=" + desktop_.downloads.string() + "/"};
    expected_args.insert(expected_args.end(), c.attach.begin(), c.attach.end());
    EXPECT_EQ(desktop_.zenity_args(), expected_args);
  }
}

// The id must fit 32 bits and must not be 0, so FFFFFFFF passes and 100000000, one past the range,
// does not. A sign or leading space, which the C number parsers would accept, is refused too.
TEST(X11Window, ReadsOnlyAnX11ParentsHexadecimalId) {
  const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
      {"x11:1e00007", 0x1e00007}, {"x11:FFFFFFFF", 0xFFFFFFFFu}, {"x11:", std::nullopt},    {"x11:0", std::nullopt},
      {"x11:1g", std::nullopt},   {"x11:-1", std::nullopt},      {"x11:100000000", std::nullopt},
      {"x11: 1", std::nullopt},   {"wayland:1e", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [parent, expected] : cases) EXPECT_EQ(picker::x11_window(parent), expected) << parent;
}

TEST_F(PortalDialog, WithNeitherPortalNorZenityRepliesWithNothing) {
  Replies replies;
  picker::PortalFolderPicker().pick("t", "", replies.reply());
  ASSERT_TRUE(replies.wait_one());
  EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{std::nullopt}));
}

// Other peers of the session send answers straight to the dialog's connection: a Response on the
// request's path, and "the portal left" in the bus's name. Both are dropped and the portal's own
// answer still comes through. The request's path cannot be guessed beforehand.
TEST_F(PortalDialog, AnswersThatThePortalOrTheBusDidNotSendAreIgnored) {
  using Forge = std::function<void(sdbus::IConnection&, const FakePortal::Call&)>;
  const std::pair<std::string, Forge> cases[] = {
      {"response",
       [](sdbus::IConnection& peer, const FakePortal::Call& call) {
         // The forged answer is complete and well formed, with code 0 and a URI; only its sender
         // is wrong, so the sender is what the picker has to check.
         const std::map<std::string, sdbus::Variant> results{{"uris", sdbus::Variant(std::vector<std::string>{"file:///forged"})}};
         test_support::dbus::send_signal_to(peer, call.sender, call.handle, "org.freedesktop.portal.Request", "Response", uint32_t{0},
                                            results);
       }},
      {"portal left",
       [](sdbus::IConnection& peer, const FakePortal::Call& call) {
         // NameOwnerChanged carries the name, its old owner and its new one. The real owner
         // followed by an empty string reads exactly like the portal leaving the bus.
         const std::string portal = test_support::dbus::name_owner(peer, "org.freedesktop.portal.Desktop");
         test_support::dbus::send_signal_to(peer, call.sender, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                            std::string("org.freedesktop.portal.Desktop"), portal, std::string());
       }},
  };
  std::vector<std::string> tokens;
  for (const auto& [name, forge] : cases) {
    SCOPED_TRACE(name);
    // Made anew in each round, because a portal answers once and its bus name has to be free for
    // the next one.
    FakePortal portal;
    Replies replies;
    picker::PortalFolderPicker().pick("t", "", replies.reply());
    ASSERT_TRUE(test_support::eventually([&] { return !portal.calls().empty(); }));
    const auto call = portal.calls().front();
    tokens.push_back(call.options.at("handle_token").get<std::string>());

    auto peer = sdbus::createSessionBusConnection();
    forge(*peer, call);
    // A call after the signal on the same connection: the bus has passed the signal on before the
    // portal answers.
    test_support::dbus::name_owner(*peer, "org.freedesktop.DBus");
    portal.answer({0, {"file:///chosen"}});
    ASSERT_TRUE(replies.wait_one());
    EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{fs::path("/chosen")}));
  }
  // The 32 hexadecimal digits are 128 bits. The token becomes part of the request's path, so a
  // fixed or counted one would let other peers name that path in advance.
  for (const auto& token : tokens) EXPECT_THAT(token, ::testing::MatchesRegex("holvane_[0-9a-f]{32}"));
  EXPECT_NE(tokens[0], tokens[1]);
}

// The portal really leaving, as the bus says it, ends the dialog with nothing chosen.
TEST_F(PortalDialog, ThePortalLeavingEndsTheDialog) {
  // This handler gives no answer, so the dialog stays open until the portal's connection is closed
  // by the reset below.
  auto portal = std::make_unique<test_support::FakeFileChooser>(sdbus::createSessionBusConnection("org.freedesktop.portal.Desktop"),
                                                                [](const FakePortal::Call&) { return std::nullopt; });
  holvane_base::log::ScopedCapture capture;
  Replies replies;
  picker::PortalFolderPicker().pick("t", "", replies.reply());
  ASSERT_TRUE(test_support::eventually([&] { return !portal->calls().empty(); }));
  portal.reset();
  ASSERT_TRUE(replies.wait_one());
  EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{std::nullopt}));
  EXPECT_EQ(capture.with_message("the desktop portal went away while its folder dialog was open").size(), 1u);
}

// Closing the picker, as the shutdown does, ends an open zenity dialog and shows no more.
TEST_F(PortalDialog, CloseEndsAnOpenZenityAndStartsNoMore) {
  const fs::path pid_file = desktop_.dir.path() / "zenity.pid";
  // exec keeps the process id, so the id written to the file is that of the sleep which close()
  // has to end. The full path is needed because the PATH holds only the test's own folder.
  std::ofstream(desktop_.bin / "zenity") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec /bin/sleep 600\n";
  ::chmod((desktop_.bin / "zenity").c_str(), 0755);
  picker::PortalFolderPicker picker;
  Replies replies;
  picker.pick("t", "", replies.reply());
  std::string pid_text;
  // The shell creates the file before echo fills it, so the test waits for the line break rather
  // than for the file to exist.
  ASSERT_TRUE(test_support::eventually([&] {
    pid_text = test_support::read_file(pid_file);
    return pid_text.ends_with('\n');
  }));
  const pid_t pid = std::stoi(pid_text);

  picker.close();
  // A killed process that nobody has waited for still answers signal 0. ESRCH therefore shows that
  // close() both ended the dialog's process and reaped it before returning.
  const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "zenity still runs";
  ASSERT_TRUE(replies.wait_one());
  EXPECT_EQ(replies.got(), (std::vector<std::optional<fs::path>>{std::nullopt}));

  // With the old file gone, a file found later can only come from a zenity started after close().
  fs::remove(pid_file);
  Replies later;
  picker.pick("t", "", later.reply());
  const bool answered = later.wait_one();
  if (fs::exists(pid_file)) {
    // The check for a positive number matters: an empty file gives 0, and kill with 0 would hit
    // the test's own process group.
    if (const int started = std::atoi(test_support::read_file(pid_file).c_str()); started > 0) ::kill(started, SIGKILL);
    ADD_FAILURE() << "a zenity started after close";
  }
  // Asserted only after the cleanup above, because a failed assertion leaves the test at once and
  // would keep a stray zenity running.
  ASSERT_TRUE(answered);
  EXPECT_EQ(later.got(), (std::vector<std::optional<fs::path>>{std::nullopt}));
}
