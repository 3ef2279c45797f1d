// The built program, run from outside in a temporary data folder. The program announces itself
// over mDNS, so every test runs it in a network namespace of its own with only loopback; the
// test's own connections and ss(8) run in that namespace too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/protocol.hpp"
#include "desktop/adapters/instance.hpp"
#include "server/tls_fixture.hpp"
#include "support/child_process.hpp"
#include "dbus_fixture.hpp"
#include "netns.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

namespace {

// Without HOLVANE_BUILD_DIR the path is build/holvane, relative to the working directory, so the
// tests then have to start from the folder that holds build.
fs::path program() {
  const char* dir = std::getenv("HOLVANE_BUILD_DIR");
  return fs::path(dir != nullptr ? dir : "build") / "holvane";
}

// What the program finds as its standard output: a file in the run's folder, a pipe that nobody
// reads any more, or no open descriptor at all.
enum class Stdout { File, ClosedPipe, Closed };

// One run of the program with a controlled environment and its output in files.
class Process {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  // spec() runs inside the initialiser list, so the child has already been spawned when the body
  // starts. By then the parent's copy of the pipe's write end has served its purpose and is closed
  // here.
  Process(const fs::path& exe, const std::vector<std::string>& args, const Env& env, const fs::path& dir, Stdout out = Stdout::File)
      : child_(spec(exe, args, env, dir, out)) {
    EXPECT_EQ(child_.spawn_error(), 0);
    if (pipe_end_ >= 0) ::close(pipe_end_);
  }

  pid_t pid() const { return child_.pid(); }

  // The exit status (128 + n for signal n), or nothing when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return child_.wait(limit); }

  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }

  // Whether the program catches all three termination signals.
  bool watching_signals() const {
    // SigCgt is a hexadecimal mask in which signal n is bit n - 1. SIGHUP (1), SIGINT (2) and
    // SIGTERM (15) give 0x1 + 0x2 + 0x4000 = 0x4003, and all three bits have to be set. The 7
    // skips "SigCgt:", and stoull skips the tab after it.
    const std::string status = read_file("/proc/" + std::to_string(pid()) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    const unsigned long long want = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & want) == want;
  }

 private:
  // Turns the test's wishes into a ChildSpec. It is called while child_ is still being built, so
  // it may touch pipe_end_ but must not use child_.
  test_support::ChildSpec spec(const fs::path& exe, const std::vector<std::string>& args, const Env& env, const fs::path& dir,
                               Stdout out) {
    fs::create_directories(dir);
    test_support::ChildSpec s{.err = dir / "stderr", .kill_at_end = true};
    s.argv = {exe.string()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env.emplace();
    // An entry without a value is left out, which makes the variable unset for the program; an
    // empty string is passed on as a variable that is set but empty. The logging cases depend on
    // that difference.
    for (const auto& [k, v] : env) {
      if (v) (*s.env)[k] = *v;
    }
    s.out = dir / "stdout";
    if (out == Stdout::ClosedPipe) {
      int pipe_fds[2] = {-1, -1};
      // With O_CLOEXEC neither end leaks through exec into a child under its own number. Once the
      // reading end is closed below, a write to the pipe fails with EPIPE, or raises SIGPIPE where
      // that signal is not ignored.
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      ::close(pipe_fds[0]);  // the reader has gone before the program writes
      pipe_end_ = s.out_fd = pipe_fds[1];
    } else if (out == Stdout::Closed) {
      s.close_out = true;
    }
    return s;
  }

  // Members are initialised in declaration order. If this one came after child_, its initialiser
  // would overwrite the descriptor that spec() had stored, and the constructor would never close
  // it.
  int pipe_end_ = -1;  // before child_: set while child_ is made
  test_support::ChildProcess child_;
};

// A temporary home for one test: data folder, runtime folder and the environment to run in.
struct Sandbox {
  // xdg and data are computed from tmp by their initialisers, so tmp has to stay first.
  TempDir tmp;
  fs::path xdg = tmp.path() / "xdg";
  // Where the tests look for the program's files. Changing it does not redirect the program: a
  // test that moves the folder through `env` or a portable executable must set both sides to
  // match.
  fs::path data = xdg / "holvane";
  Process::Env env;
  int runs = 0;

  Sandbox() {
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "runtime");
    // The desktop convention asks for a runtime folder that only its owner can enter, and Qt warns
    // on stderr about a looser one. Tests that compare stderr as a whole need that warning absent.
    fs::permissions(tmp.path() / "runtime", fs::perms(0700));
    // The list is written out rather than inherited, so the tester's display, session bus and log
    // settings do not change the results. The offscreen platform lets Qt run without a display.
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "home").string()},
           {"XDG_DATA_HOME", xdg.string()},
           {"XDG_RUNTIME_DIR", (tmp.path() / "runtime").string()},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"NO_COLOR", "1"}};
    // Sanitizer settings are the exception to the fixed list: an instrumented program would
    // otherwise run with the default options instead of those chosen for the test run.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
  }

  // Starts the program with `extra` laid over the sandbox's environment; an entry there without a
  // value removes the variable for this run. Output goes to run0, run1 and so on, so a second
  // launch in the same sandbox does not overwrite the first one's stdout and stderr.
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}, const Process::Env& extra = {}, Stdout out = Stdout::File) {
    Process::Env e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Process>(program(), args, e, tmp.path() / ("run" + std::to_string(runs++)), out);
  }

  // Reads the file afresh on each call and gives nothing while its content does not parse, which
  // lets ready() poll it during start-up.
  std::optional<holvane_desktop::adapters::instance::PortFile> port_file() const {
    return holvane_desktop::adapters::instance::parse_port_file(read_file(data / "instance.port"));
  }

  // Waits until the program has published its port and catches the termination signals; false as
  // soon as it has ended.
  bool ready(Process& p) const {
    // `up` keeps the result of the last poll, because the closure also returns true when the
    // program has ended. Both conditions matter: a published port alone would let a test send
    // SIGTERM before the handler exists, and the default action would then end the program with
    // 143 instead of an ordered 0.
    bool up = false;
    eventually(
        [&] {
          up = port_file().has_value() && p.watching_signals();
          return up || p.wait(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::seconds(20));
    return up;
  }

  // Joins the contents of the log files, or gives an empty string before the folder exists.
  // Directory iteration has no fixed order, so positions in the result show the order of events
  // only within one file.
  std::string day_logs() const {
    std::string all;
    if (!fs::exists(data / "logs")) return all;
    for (const auto& entry : fs::directory_iterator(data / "logs")) all += read_file(entry.path());
    return all;
  }
};

// Sends raw bytes to the instance port and closes without reading a reply; a failed connection is
// passed over, so callers judge the effect by the logs. Loopback belongs to the calling thread's
// namespace, so this reaches the program only from the test thread. MSG_NOSIGNAL keeps an early
// close by the program from ending the test with SIGPIPE.
void send_to(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Compared byte for byte with the program's stdout, so a change to the help text or the version
// number has to be made here too.
const char* const kHelp =
    "holvane 0.1.0\n"
    "Receives files from your phones over the local Wi-Fi.\n"
    "\n"
    "Usage: holvane [--version | --help]\n"
    "\n"
    "Environment:\n"
    "  HOLVANE_LOG   log filter (default: info,sdbus=error), e.g. HOLVANE_LOG=debug\n"
    "  HOLVANE_LANG  language when none was chosen in the app, e.g. HOLVANE_LANG=de\n"
    "\n"
    "Data folder: the per-user app-data folder, or the folder named data beside the\n"
    "executable when a file named portable.flag sits next to it.\n";

// Each test runs on the test thread moved into a fresh network namespace, and skips without one.
class InOwnNetns : public ::testing::Test {
 protected:
  // The namespace is entered when the fixture is constructed, where a test cannot be skipped; the
  // outcome is therefore examined here. A skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (const int e = netns_.error(); e != 0) {
      GTEST_SKIP() << "cannot run the program in a network namespace of its own (needs root or CAP_SYS_ADMIN, and ip(8)): "
                   << std::strerror(e);
    }
  }

 private:
  // As a fixture member it is built before SetUp and destroyed after the test body. The body's
  // local objects, running programs included, are thus gone before the thread returns to its
  // original namespace.
  test_support::netns::ScopedNetns netns_;
};

// These two add nothing to the fixture; they only give the tests two suite names, which can be
// filtered separately.
class Program : public InOwnNetns {};
class ProgramShell : public InOwnNetns {};

}  // namespace

TEST_F(Program, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::string try_help = "try 'holvane --help'\n";
  const Case cases[] = {
      {{"-V"}, "holvane 0.1.0\n", "", 0},
      {{"--version"}, "holvane 0.1.0\n", "", 0},
      {{"-h"}, kHelp, "", 0},
      {{"--help"}, kHelp, "", 0},
      {{"-v"}, "", "holvane: unknown argument '-v'\n" + try_help, 2},
      {{"--Version"}, "", "holvane: unknown argument '--Version'\n" + try_help, 2},
      {{"-hV"}, "", "holvane: unknown argument '-hV'\n" + try_help, 2},
      {{"--version", "extra", "more"}, "", "holvane: unexpected argument 'extra'\n" + try_help, 2},
      {{"-h", "-h"}, "", "holvane: unexpected argument '-h'\n" + try_help, 2},
      {{"extra", "--version"}, "", "holvane: unknown argument 'extra'\n" + try_help, 2},
      {{""}, "", "holvane: unknown argument ''\n" + try_help, 2},
      {{"a\nb"}, "", "holvane: unknown argument 'a\\nb'\n" + try_help, 2},
      {{"a\xff" "b"}, "", "holvane: unknown argument 'a\xef\xbf\xbd" "b'\n" + try_help, 2},
      {{"it's \"x\"\t\\"}, "", "holvane: unknown argument 'it\\'s \\\"x\\\"\\t\\\\'\n" + try_help, 2},
      {{"\xcc\x81x\xe2\x80\x8b\xc2\xa0"}, "", "holvane: unknown argument '\\u{301}x\\u{200b}\\u{a0}'\n" + try_help, 2},
  };
  // One sandbox serves all the cases, so the single check after the loop covers every run.
  Sandbox box;
  for (const auto& c : cases) {
    auto p = box.start(c.args);
    EXPECT_EQ(p->wait(), c.status) << c.args[0];
    EXPECT_EQ(p->out(), c.out) << c.args[0];
    EXPECT_EQ(p->err(), c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(box.data));  // none of these touches the data folder
}

TEST_F(Program, PrintingToAClosedOutput) {
  Sandbox box;
  // Status 1 shows that the program noticed the failed write itself. Had SIGPIPE ended it, wait()
  // would give 128 + 13 = 141.
  auto gone = box.start({"--help"}, {}, Stdout::ClosedPipe);
  EXPECT_EQ(gone->wait(), 1);
  EXPECT_EQ(gone->err(), "");
  auto closed = box.start({"--version"}, {}, Stdout::Closed);  // descriptor 1 is reopened on /dev/null
  EXPECT_EQ(closed->wait(), 0);
  EXPECT_EQ(closed->err(), "");
}

// The shipped program expects none of its own symbols from outside: a library loaded before it
// (LD_PRELOAD) that defined one would be called with the program's state. Both symbol tables.
TEST(ShippedProgram, LeavesNoSymbolOfItsOwnToBeDefinedElsewhere) {
  // Only nm runs here and the program is merely read, so this test needs no namespace and is not
  // skipped without one. The sandbox supplies the environment and a place for nm's output.
  Sandbox box;
  int runs = 0;
  // The empty list leaves nm at its default, the ordinary symbol table; --dynamic selects the
  // table the loader uses.
  for (const std::vector<std::string>& table : {std::vector<std::string>{"--dynamic"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(table.empty() ? "symbol table" : "dynamic symbol table");
    std::vector<std::string> args = table;
    args.insert(args.end(), {"--demangle", "--undefined-only", program().string()});
    Process nm("nm", args, box.env, box.tmp.path() / ("nm" + std::to_string(runs++)));
    ASSERT_EQ(nm.wait(), 0) << nm.err();
    std::istringstream lines(nm.out());
    // Counts the parsed entries, because a listing with none would pass the loop without checking
    // anything.
    size_t undefined = 0;
    for (std::string line; std::getline(lines, line);) {
      // "<blank value> <type> <name>"
      const size_t name = line.find_first_not_of(' ', line.find_first_not_of(' ') + 1);
      // In a line with 17 blanks, "U" and a name, the inner search stops at 17 and the outer one,
      // starting at 18, finds the name at 19. For an empty line the inner search gives npos, which
      // wraps to 0 when 1 is added; the outer search then also gives npos and the line is skipped.
      if (name == std::string::npos) continue;
      ++undefined;
      // 7 is the length of "holvane", so this compares a prefix and covers the namespaces that
      // begin with it, such as holvane_base and holvane_desktop.
      EXPECT_FALSE(line.compare(name, 7, "holvane") == 0) << line;
    }
    EXPECT_GT(undefined, 0u) << nm.out();  // the C library's functions at least
  }
}

TEST_F(Program, StartUpErrors) {
  {
    // No display: the data folder is prepared and locked first, then the window cannot open.
    Sandbox box;
    fs::create_directories(box.data);
    // Deliberately too open: the warning and the mode 0700 checked below can only come from the
    // program tightening the folder.
    fs::permissions(box.data, fs::perms(0755));
    // Removing QT_QPA_PLATFORM takes back the sandbox's offscreen setting, so Qt looks for a real
    // display. The other two are not in the sandbox's list anyway and are named to make the
    // condition explicit.
    auto p = box.start({}, {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(p->wait(), 1);
    const std::string err = p->err();
    EXPECT_TRUE(contains(err, " WARN holvane_desktop::adapters::paths: the data folder could be read by other users; made it private\n")) << err;
    // The leading newline requires the error to start a line of its own after the log output.
    EXPECT_TRUE(contains(err, "\nholvane: cannot open the window: ")) << err;
    EXPECT_EQ(mode_of(box.data), 0700u);
    EXPECT_EQ(mode_of(box.data / "logs"), 0700u);
    EXPECT_EQ(mode_of(box.data / "instance.lock"), 0600u);
    EXPECT_EQ(mode_of(box.data / "instance.port"), 0600u);
  }
  {
    Sandbox box;
    // A folder takes the lock file's name, so the lock cannot be opened as a file. The data folder
    // is made private next, which avoids the warning about its mode; stderr is compared as a
    // whole.
    fs::create_directories(box.data / "instance.lock");
    fs::permissions(box.data, fs::perms(0700));
    auto p = box.start();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), "holvane: cannot lock the data folder " + (box.data / "instance.lock").string() + ": not a regular file\n");
  }
  // Giving a folder to another user needs root, so this part runs only then. Root could still read
  // and write the folder, which means the refusal comes from the ownership check and not from a
  // failed access.
  if (::geteuid() == 0) {
    Sandbox box;
    fs::create_directories(box.data);
    ASSERT_EQ(::chown(box.data.c_str(), 54321, 54321), 0);
    auto p = box.start();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), "holvane: cannot prepare the data folder: the data folder belongs to another user\n");
  }
  {
    // portable.flag beside the executable selects the folder "data" there.
    Sandbox box;
    const fs::path app = box.tmp.path() / "app";
    fs::create_directories(app);
    fs::copy_file(program(), app / "holvane");
    { std::ofstream(app / "portable.flag"); }
    // Sandbox::start() always runs the built program, so the copy is started directly. Its
    // environment has no display and no offscreen platform: the program prepares its folder and
    // then ends by itself with 1, so no signal is needed.
    auto p = std::make_unique<Process>(app / "holvane", std::vector<std::string>{},
                                       [&] {
                                         auto e = box.env;
                                         e["QT_QPA_PLATFORM"] = std::nullopt;
                                         return e;
                                       }(),
                                       box.tmp.path() / "portable");
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(mode_of(app / "data"), 0700u);
    EXPECT_TRUE(fs::exists(app / "data" / "instance.lock"));
    // The portable folder replaces the per-user one; nothing may be created there.
    EXPECT_FALSE(fs::exists(box.data));
  }
}

// One combination of log filter and colour setting with what stderr should then show. A missing
// value leaves the variable unset and "" sets it empty: an empty HOLVANE_LOG silences stderr,
// while an empty NO_COLOR counts as unset.
struct LogCase {
  const char* name;
  std::optional<std::string> holvane_log;
  std::optional<std::string> no_color;
  bool info_on_stderr;
  bool debug_on_stderr;
  bool colours;
};

// GoogleTest picks this up when it prints a parameter, so a failure shows the case's name instead
// of the raw bytes of the struct.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class ProgramRun : public InOwnNetns, public ::testing::WithParamInterface<LogCase> {};

// The program runs until SIGTERM and ends with 0; a second launch reaches it and a wrong token does
// nothing; each output shows what its filter lets through.
TEST_P(ProgramRun, RunsUntilTerminated) {
  const LogCase& c = GetParam();
  Sandbox box;
  // A runtime folder with loose permissions inside the data folder makes Qt name it in a warning.
  fs::create_directories(box.data / "rt");
  fs::permissions(box.data, fs::perms(0700));
  fs::permissions(box.data / "rt", fs::perms(0755));
  // Replaces the sandbox's private runtime folder. Since this one lies inside the data folder,
  // Qt's warning contains the data folder's path, which lets the checks at the end see how the day
  // log writes it.
  box.env["XDG_RUNTIME_DIR"] = (box.data / "rt").string();
  box.env["HOLVANE_LOG"] = c.holvane_log;
  box.env["NO_COLOR"] = c.no_color;

  auto first = box.start();
  ASSERT_TRUE(box.ready(*first)) << first->err();
  const auto port = box.port_file();
  // Neither message may show the window: one has the shape of a request but the wrong token, the
  // other is no request at all. The debug cases look for the line that reports an ignored message.
  send_to(port->port, "show " + std::string(32, '0') + "\n");
  send_to(port->port, "hello");

  // It uses the same sandbox and so the same data folder, which is what makes it a second launch.
  // It hands over its request and ends with 0 while the first keeps running.
  auto second = box.start();
  EXPECT_EQ(second->wait(), 0) << second->err();
  if (c.info_on_stderr) {
    const std::string second_err = test_support::strip_ansi(second->err());
    EXPECT_TRUE(contains(second_err, " INFO holvane_desktop::shell: Holvane is already running on this data folder; asked it to show its window"))
        << second->err();
  }
  // The second launch can end before the first has logged the request, so the line is awaited
  // rather than read once. It also has to be there before SIGTERM begins the shutdown.
  ASSERT_TRUE(eventually([&] { return contains(box.day_logs(), "another launch asked for the window"); })) << box.day_logs();

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->err();

  const std::string err = first->err();
  const std::string plain = test_support::strip_ansi(err);
  // The two texts differ exactly when stripping removed escape sequences, that is, when stderr was
  // coloured.
  EXPECT_EQ(plain != err, c.colours) << err;
  const std::string signal_line = "  INFO holvane_desktop::signals: received a termination signal; quitting signal=\"SIGTERM\"";
  // The outputs carry different time stamps: six fractional digits and a Z on stderr, three digits
  // and a zone offset in the day log. Each pattern therefore also confirms which format its output
  // uses.
  EXPECT_EQ(test_support::has_line(plain, "####-##-##T##:##:##.######Z", signal_line), c.info_on_stderr) << err;
  EXPECT_EQ(contains(plain, "DEBUG holvane_desktop::adapters::instance: ignored a message on the instance port peer=127.0.0.1:"), c.debug_on_stderr)
      << err;

  // The day log is checked the same way in every case: HOLVANE_LOG affects stderr only. The
  // "empty" case still has its INFO lines here, and the "debug" cases add no DEBUG lines.
  const std::string days = box.day_logs();
  EXPECT_TRUE(test_support::has_line(days, "####-##-##T##:##:##.###~##:##", signal_line)) << days;
  EXPECT_TRUE(contains(days, "  INFO holvane_desktop::adapters::instance: another launch asked for the window\n")) << days;
  // The first and the last occurrence are at the same position only when the line appears exactly
  // once.
  EXPECT_EQ(days.find("another launch asked"), days.rfind("another launch asked")) << days;  // the wrong token showed nothing
  EXPECT_FALSE(contains(days, " DEBUG ")) << days;
  // The data folder's path is replaced by a placeholder, so the warning about the runtime folder
  // ends in "<data dir>/rt" and the real path must not appear anywhere in the text.
  EXPECT_TRUE(contains(days, "<data dir>/rt")) << days;
  EXPECT_FALSE(contains(days, box.data.string())) << days;
  for (const auto& entry : fs::directory_iterator(box.data / "logs")) EXPECT_EQ(mode_of(entry.path()), 0600u);
}

// "debug,," shows that empty parts of a filter are ignored. "debug,holvane=loud" shows that one
// bad part discards the whole filter: although "debug" is valid on its own, stderr falls back to
// the default and shows INFO only.
INSTANTIATE_TEST_SUITE_P(Logging, ProgramRun,
                         ::testing::Values(LogCase{"default", std::nullopt, "1", true, false, false}, LogCase{"empty", "", "1", false, false, false},
                                           LogCase{"debug", "debug", "1", true, true, false}, LogCase{"debug_commas", "debug,,", "1", true, true, false},
                                           LogCase{"malformed", "debug,holvane=loud", "1", true, false, false},
                                           LogCase{"colours", std::nullopt, std::nullopt, true, false, true},
                                           LogCase{"empty_no_color", std::nullopt, "", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, ASecondTerminationSignalEndsAtOnceWithOne) {
  Sandbox box;
  auto p = box.start();
  ASSERT_TRUE(box.ready(*p)) << p->err();
  // Both signals are pending before the program runs on.
  ::kill(p->pid(), SIGSTOP);
  ::kill(p->pid(), SIGHUP);
  ::kill(p->pid(), SIGINT);
  ::kill(p->pid(), SIGCONT);
  // The status tells the endings apart: an ordered shutdown gives 0 and an uncaught SIGHUP would
  // give 128 + 1 = 129, so 1 means the handler cut the shutdown short.
  EXPECT_EQ(p->wait(), 1) << p->err();
  const std::string err = p->err();
  // The text stops at "signal=" because the test does not fix which of the two pending signals is
  // handled first.
  EXPECT_TRUE(contains(err, "INFO holvane_desktop::signals: received a termination signal; quitting signal=")) << err;
  EXPECT_TRUE(contains(err, " WARN holvane_desktop::signals: a second termination signal; exiting without cleanup\n")) << err;
}

// --- the shell in the program ---------------------------------------------------------------------

namespace {

// The port of the INFO line "listening for phones", once it is on stderr.
std::optional<uint16_t> listening_port(const Process& p) {
  std::optional<uint16_t> port;
  eventually([&] {
    std::smatch m;
    // The match results point into this string, so it has to be a named variable that outlives the
    // search.
    const std::string err = p.err();
    static const std::regex kLine("listening for phones .*address=\"0\\.0\\.0\\.0:([0-9]+)\"");
    if (std::regex_search(err, m, kLine)) port = static_cast<uint16_t>(std::stoi(m[1]));
    return port.has_value();
  });
  return port;
}

// The fingerprint of the certificate stored in server-cert.pem.
std::optional<holvane_core::protocol::Fingerprint> stored_fingerprint_bytes(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free. The certificate is no longer needed afterwards and is freed before the result is
  // checked, so the failure path releases it too.
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return std::nullopt;
  const std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  return holvane_core::protocol::fingerprint(bytes);
}

std::string stored_fingerprint(const fs::path& pem) {
  const auto fp = stored_fingerprint_bytes(pem);
  // The fallback is not a hexadecimal string, so a comparison with a real fingerprint fails and
  // shows the reason in its message.
  return fp ? holvane_core::protocol::fingerprint_hex(*fp) : "no certificate";
}

// Reads one byte at a time up to the blank line that ends the head, so none of the body is
// consumed. In "HTTP/1.1 200 OK" the code starts at index 9 and has three digits. 0 means the
// connection ended or failed first, or the head was too short to hold a code.
int status_of(TlsClient& client) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto [byte, ec] = client.read(1);
    if (ec || byte.empty()) return 0;
    head += byte;
  }
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// With the preferred port taken: the fallback, listening on every IPv4 address, the stored
// identity served over TLS on loopback, an unpaired certificate refused, and the ordered end.
TEST_F(ProgramShell, ServesPhonesOnAllAddressesWithTheStoredIdentity) {
  Sandbox box;
  // Occupies the preferred port on all IPv4 addresses (the zeroed address is INADDR_ANY) before
  // the program starts. It stays open to the end of the test.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(48230);
  // When another program holds the port already, the program meets the same refusal.
  [[maybe_unused]] const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(holder, 1) == 0;

  // The debug filter is needed because the listener reports its fallback to another port at that
  // level.
  auto p = box.start({}, {{"HOLVANE_LOG", "debug"}, {"HOLVANE_LANG", "fr"}});
  ASSERT_TRUE(box.ready(*p)) << p->err();
  const auto port = listening_port(*p);
  ASSERT_TRUE(port.has_value()) << p->err();
  EXPECT_NE(*port, 48230);
  EXPECT_TRUE(contains(p->err(), "DEBUG holvane_server::listener: preferred port unavailable; letting the system choose port=48230")) << p->err();
  EXPECT_TRUE(contains(p->err(), "INFO holvane_desktop::shell: the app language language=\"fr\" source=\"override\"")) << p->err();

  // popen starts ss from this thread, so it lists the sockets of the test's namespace. If ss is
  // missing, the text stays empty and the check below fails.
  FILE* ss = ::popen("ss -Hltn 2>/dev/null", "r");
  std::string sockets;
  if (ss != nullptr) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, ss)) sockets.append(buf, n);
    ::pclose(ss);
  }
  // The space after the port keeps a shorter number from matching the beginning of a longer one.
  EXPECT_TRUE(contains(sockets, "0.0.0.0:" + std::to_string(*port) + " ")) << sockets;

  {
    TlsClient client;
    // connect() and write() return an error code, so false means success.
    ASSERT_FALSE(client.connect(*port));
    EXPECT_EQ(SSL_version(client.native()), TLS1_3_VERSION);
    const auto der = client.server_cert_der();
    ASSERT_TRUE(der.has_value());
    // Ties the certificate presented on the wire to the one on disk; an identity made up for the
    // session would not match.
    EXPECT_EQ(holvane_core::protocol::fingerprint_hex(holvane_core::protocol::fingerprint(*der)), stored_fingerprint(box.data / "server-cert.pem"));
    ASSERT_FALSE(client.write("GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(status_of(client), 200);
  }
  {
    // The client is given this certificate by address, so it is declared first and outlives the
    // client.
    const TestCert stranger = make_test_cert();
    TlsClient client(TlsClientOptions{.cert = &stranger});
    ASSERT_FALSE(client.connect(*port));
    ASSERT_FALSE(client.write("POST /v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    // A 401 is an HTTP answer, so the TLS handshake accepted the unknown certificate and the
    // refusal came from the request handling.
    EXPECT_EQ(status_of(client), 401);
  }

  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  const std::string days = box.day_logs();
  // The search for each line starts where the previous one was found, so the three have to appear
  // in this order. A missing line fails but leaves `at` unchanged, and the remaining ones are
  // still checked.
  size_t at = 0;
  for (const char* line : {"INFO holvane_desktop::shell: listening for phones", "INFO holvane_desktop::signals: received a termination signal",
                           "INFO holvane_desktop::shell: quitting"}) {
    const size_t found = days.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << days;
    if (found != std::string::npos) at = found;
  }
  ::close(holder);
}

// The program announces its service on the local network as soon as it runs: a raw mDNS listener
// across a veth pair hears the service with the listening port, the program's own link-local
// address and a tag made from its certificate; the shutdown sends the goodbye.
TEST_F(ProgramShell, AnnouncesItselfOnTheLocalNetworkUntilItEnds) {
  namespace nt = test_support::netns;
  using namespace std::chrono_literals;
  nt::NetnsThread peer_side;
  // Has to come before run(), which throws when the thread could not enter a namespace.
  ASSERT_EQ(peer_side.error(), 0) << std::strerror(peer_side.error());
  const std::string peer_tid = std::to_string(peer_side.tid());
  // Creates both ends of the cable at once, hv0 here and hv1 directly in the listener thread's
  // namespace, which ip(8) finds by the thread's id. The chain stops at the first command that
  // fails.
  ASSERT_TRUE(nt::ip({"link", "add", "hv0", "type", "veth", "peer", "name", "hv1", "netns", peer_tid}) == 0 &&
              nt::ip({"addr", "add", "169.254.20.1/24", "dev", "hv0"}) == 0 && nt::ip({"link", "set", "hv0", "up"}) == 0)
      << "the veth pair could not be made with ip(8)";
  // All of this has to happen on the peer's thread: the ip(8) child and the socket take the
  // namespace of the thread that makes them, and hv1 exists only there. The address and the link
  // come first, because the socket joins the multicast group on that interface.
  const int fd = peer_side.run([] {
    if (nt::ip({"link", "set", "lo", "up"}) != 0 || nt::ip({"addr", "add", "169.254.20.2/24", "dev", "hv1"}) != 0 ||
        nt::ip({"link", "set", "hv1", "up"}) != 0) {
      return -1;
    }
    return nt::Peer::open_socket("hv1");
  });
  ASSERT_GE(fd, 0) << "the listener's mDNS socket could not be opened";
  // Takes over the descriptor and closes it at the end. The socket stays in the peer's namespace,
  // so the test thread can read it directly. It is open before the program starts, so the first
  // announcement is not missed.
  nt::Peer peer(fd);

  Sandbox box;
  auto p = box.start();
  ASSERT_TRUE(box.ready(*p)) << p->err();
  const auto port = listening_port(*p);
  ASSERT_TRUE(port.has_value()) << p->err();
  const std::string service = "Holvane._holvane._tcp.local";
  // A time to live above zero excludes goodbyes, and the port has to be the one the program
  // logged.
  const auto srv_of = [&](std::span<const nt::DnsRecord> records) {
    return nt::find(records, nt::type_srv, service, [&](const nt::DnsRecord& r) { return r.ttl > 0 && r.port == *port; });
  };
  // Holds once a complete, usable set of records has been heard. The SRV record comes first
  // because its target is the host name under which the address is looked up. wait_for() passes
  // everything heard so far, so the records may arrive in several packets.
  const auto live = [&](std::span<const nt::DnsRecord> records) {
    const nt::DnsRecord* srv = srv_of(records);
    return srv != nullptr &&
           nt::find(records, nt::type_ptr, "_holvane._tcp.local", [&](const nt::DnsRecord& r) { return r.ttl > 0 && r.target == service; }) &&
           nt::find(records, nt::type_txt, service, [](const nt::DnsRecord& r) { return r.ttl > 0 && r.txt.size() == 3; }) &&
           nt::find(records, nt::type_a, srv->target, [](const nt::DnsRecord& r) { return r.ttl > 0 && r.address == "169.254.20.1"; });
  };
  ASSERT_TRUE(peer.wait_for(live, 15s)) << "heard:" << nt::describe(peer.heard) << "\n" << p->err();

  // Only the holder of the certificate's fingerprint recomputes the tag from the nonce.
  const nt::DnsRecord* txt = nt::find(peer.heard, nt::type_txt, service);
  // `txt` cannot be null here: the wait above succeeded only after a TXT record of this name had
  // been heard.
  ASSERT_EQ(txt->txt.size(), 3u);
  EXPECT_EQ(txt->txt[0], "v=1");
  const auto fingerprint = stored_fingerprint_bytes(box.data / "server-cert.pem");
  ASSERT_TRUE(fingerprint.has_value());
  ASSERT_TRUE(txt->txt[1].starts_with("n="));
  const auto nonce = holvane_base::base64url_decode(txt->txt[1].substr(2));
  ASSERT_TRUE(nonce.has_value()) << txt->txt[1];
  std::string message = "holvane-mdns-tag";
  message.append(nonce->begin(), nonce->end());
  // The certificate's fingerprint is the key, and the message is the fixed label followed directly
  // by the decoded nonce bytes. Of the 32-byte digest only the first 16 bytes go into the tag.
  const auto digest = holvane_base::hmac_sha256(*fingerprint, holvane_base::as_bytes(message));
  EXPECT_EQ(txt->txt[2], "t=" + holvane_base::base64url_encode(std::span<const uint8_t>(digest.data(), 16)));
  EXPECT_TRUE(contains(p->err(), "INFO holvane_desktop::shell: announced this computer on the local network instance=\"Holvane\" port=" +
                                     std::to_string(*port)))
      << p->err();

  // The ordered shutdown withdraws the service: its goodbye has a zero time to live.
  const size_t mark = peer.heard.size();
  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->err();
  // The program has already ended, but a goodbye it sent waits in the listener's socket buffer.
  // Starting at `mark` limits the search to records read after the announcement phase.
  EXPECT_TRUE(peer.wait_for(
      [&](std::span<const nt::DnsRecord> records) {
        return nt::find(records, nt::type_ptr, "_holvane._tcp.local", [&](const nt::DnsRecord& r) { return r.ttl == 0 && r.target == service; });
      },
      2s, mark))
      << "heard:" << nt::describe(std::span<const nt::DnsRecord>(peer.heard).subspan(mark));
}

// On a session bus with a tray watcher the program registers its tray item with the menu in
// English, and the item's Quit runs the ordered shutdown to exit 0.
TEST_F(ProgramShell, RegistersItsTrayItemAndQuitsFromItsMenu) {
  namespace db = test_support::dbus;
  db::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  // Has to exist before the program starts, so that the tray item finds a watcher to register
  // with.
  db::FakeWatcher watcher(bus.address(), true, db::Answer::Accept);

  Sandbox box;
  // The sandbox's own environment names no session bus, so this test passes the private one
  // explicitly.
  auto p = box.start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(box.ready(*p)) << p->err();
  const auto names = watcher.registrations(1);
  ASSERT_EQ(names.size(), 1u) << p->err();
  // The process id in the name shows that the registration comes from the program started here.
  EXPECT_TRUE(names[0].starts_with("org.kde.StatusNotifierItem-" + std::to_string(p->pid()) + "-")) << names[0];

  db::Host host(bus.address(), names[0]);
  EXPECT_EQ(host.item_property<std::string>("Id"), "holvane");
  EXPECT_EQ(host.labels(), (std::vector<std::string>{"Open Holvane", "About", "Quit"}));
  ASSERT_TRUE(eventually([&] { return contains(p->err(), "INFO holvane_desktop::shell: the system tray shows the icon"); })) << p->err();

  // Picks Quit, the third of the labels checked above. No signal is sent, so the exit status 0 is
  // the result of the menu entry alone.
  host.click(3);
  EXPECT_EQ(p->wait(), 0) << p->err();
  const std::string days = box.day_logs();
  const size_t listening = days.find("INFO holvane_desktop::shell: listening for phones");
  const size_t quitting = days.find("INFO holvane_desktop::shell: quitting");
  // find() gives npos, the largest value, for a missing line. Without this check a missing
  // "quitting" line would still satisfy the order comparison below.
  EXPECT_NE(listening, std::string::npos) << days;
  EXPECT_NE(quitting, std::string::npos) << days;
  EXPECT_LT(listening, quitting) << days;
}

// A data folder reached through symbolic links (the user's data directory, a folder above it, the
// data folder itself; in portable mode too) is the folder they lead to: the program runs there and
// makes that folder private. Only the files inside it must not be links.
TEST_F(ProgramShell, RunsInADataFolderReachedThroughLinks) {
  struct Case {
    const char* name;
    // Lays out the links in `box` and gives the folder they lead to; sets `exe` for portable mode.
    std::function<fs::path(Sandbox& box, fs::path& exe)> prepare;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME is a link",
       [](Sandbox& box, fs::path&) {
         fs::create_directories(box.tmp.path() / "share");
         fs::create_directory_symlink(box.tmp.path() / "share", box.xdg);
         // This folder does not exist yet: the program has to create it through the link.
         return box.tmp.path() / "share" / "holvane";
       }},
      {"the home folder above it is a link",
       [](Sandbox& box, fs::path&) {
         const fs::path real = box.tmp.path() / "real-home";
         fs::create_directories(real);
         fs::create_directory_symlink(real, box.tmp.path() / "linked-home");
         box.env["HOME"] = (box.tmp.path() / "linked-home").string();
         // Without XDG_DATA_HOME the program falls back to .local/share under HOME, so the path
         // passes through the linked home folder. box.data is set to the same place, because
         // ready() looks there for the port file.
         box.env["XDG_DATA_HOME"] = std::nullopt;
         box.data = box.tmp.path() / "linked-home" / ".local" / "share" / "holvane";
         return real / ".local" / "share" / "holvane";
       }},
      {"the data folder is a link",
       [](Sandbox& box, fs::path&) {
         const fs::path real = box.tmp.path() / "elsewhere";
         fs::create_directories(real);
         // Starts too open, so the later check for 0700 proves that the mode was changed on the
         // folder behind the link.
         fs::permissions(real, fs::perms(0755));
         fs::create_directories(box.xdg);
         fs::create_directory_symlink(real, box.data);
         return real;
       }},
      {"the portable data folder is a link",
       [](Sandbox& box, fs::path& exe) {
         const fs::path app = box.tmp.path() / "app";
         const fs::path real = box.tmp.path() / "portable-data";
         fs::create_directories(app);
         fs::create_directories(real);
         fs::copy_file(program(), app / "holvane");
         { std::ofstream(app / "portable.flag"); }
         fs::create_directory_symlink(real, app / "data");
         exe = app / "holvane";
         box.data = app / "data";
         return real;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::path exe = program();
    const fs::path real = c.prepare(box, exe);
    // Built directly instead of through box.start(), since the portable case runs its own copy of
    // the executable.
    Process p(exe, {}, box.env, box.tmp.path() / "run");
    // Records the failure and goes on, so one broken layout does not hide the results of the
    // others.
    if (!box.ready(p)) {
      ADD_FAILURE() << "did not start: " << p.err();
      continue;
    }
    EXPECT_EQ(mode_of(real), 0700u);
    for (const char* name : {"index.sqlite", "server-cert.pem", "instance.lock", "instance.port", "logs"}) {
      // symlink_status does not follow links, so this looks at the entry in the real folder
      // itself.
      EXPECT_TRUE(fs::exists(fs::symlink_status(real / name))) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / "index.sqlite")));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
  if (::geteuid() == 0) {
    // The owner is checked on the folder the link leads to.
    Sandbox box;
    fs::create_directories(box.tmp.path() / "theirs");
    ASSERT_EQ(::chown((box.tmp.path() / "theirs").c_str(), 54321, 54321), 0);
    fs::create_directories(box.xdg);
    fs::create_directory_symlink(box.tmp.path() / "theirs", box.data);
    auto p = box.start();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), "holvane: cannot prepare the data folder: the data folder belongs to another user\n");
  }
}

// Every start-up error of the shell's construction: its one line on stderr and status 1.
TEST_F(ProgramShell, StartUpErrorsOfTheShell) {
  // `prepare` damages a private data folder before the start; `line` builds the expected error
  // from that folder's path, which differs for each sandbox.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::function<std::string(const fs::path&)> line;  // the whole last line, or its beginning when it ends in "…"
  };
  // Valid JSON with all the fields in place; only the fingerprint is malformed, so the error has
  // to come from checking that value and not from parsing.
  const std::string malformed = R"({"version":1,"devices":[{"id":"0123456789abcdef0123456789abcdef","name":"P","model":"M",)"
                                R"("android_version":"14","kind":"phone","paired_at":1,"fingerprint":"xyz"}]})";
  const std::vector<Case> cases = {
      {"damaged devices.json", [](const fs::path& d) { std::ofstream(d / "devices.json") << R"({"version":1,"devices":[)"; },
       [](const fs::path& d) { return "holvane: cannot load the paired devices: " + (d / "devices.json").string() + " is damaged: …"; }},
      {"malformed fingerprint", [&](const fs::path& d) { std::ofstream(d / "devices.json") << malformed; },
       [](const fs::path& d) {
         return "holvane: cannot load the paired devices: " + (d / "devices.json").string() + " is damaged: a device has a malformed certificate fingerprint";
       }},
      {"server-key.pem is a folder", [](const fs::path& d) { fs::create_directories(d / "server-key.pem"); },
       [](const fs::path& d) { return "holvane: cannot access " + (d / "server-key.pem").string() + ": not a regular file"; }},
      {"index.sqlite is a folder", [](const fs::path& d) { fs::create_directories(d / "index.sqlite"); },
       [](const fs::path& d) { return "holvane: cannot open the file index " + (d / "index.sqlite").string() + ": the file index cannot be used: …"; }},
      {"index.sqlite is a link",
       [](const fs::path& d) {
         { std::ofstream(d / "elsewhere.sqlite"); }
         // The target exists as an empty file, so the refusal is caused by the link and not by a
         // missing file.
         fs::create_symlink(d / "elsewhere.sqlite", d / "index.sqlite");
       },
       [](const fs::path& d) { return "holvane: cannot open the file index " + (d / "index.sqlite").string() + ": the file index cannot be used: …"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::create_directories(box.data);
    fs::permissions(box.data, fs::perms(0700));
    c.prepare(box.data);
    // Kept so that the test can show that a damaged device list is not rewritten. It is empty in
    // the cases without such a file, and the comparison is then skipped.
    const std::string before = fs::exists(box.data / "devices.json") ? read_file(box.data / "devices.json") : "";
    auto p = box.start();
    EXPECT_EQ(p->wait(), 1) << p->err();
    std::string err = p->err();
    ASSERT_TRUE(err.ends_with("\n")) << err;
    err.pop_back();
    // Log lines may come before the error, so only the last line counts. If there is just one,
    // rfind gives npos, which wraps to 0 when 1 is added, and the whole text is taken.
    const std::string last = err.substr(err.rfind('\n') + 1);
    std::string want = c.line(box.data);
    if (want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than assumed
      // to be 1. The program's line must then be longer than the prefix, which means a reason has
      // to follow the colon.
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(last.starts_with(want) && last.size() > want.size()) << last;
    } else {
      EXPECT_EQ(last, want);
    }
    if (!before.empty()) {
      EXPECT_EQ(read_file(box.data / "devices.json"), before);  // left untouched
    }
  }
}

}  // namespace
